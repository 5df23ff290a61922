// Feeds arbitrary bytes to the reader of report JSON files. Reading must never crash, hang or
// read out of bounds; what it reads must be written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storetool/reports_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merovane::storetool;
  auto reports = reportsFromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reports.err) return 0;
  // Everything read is valid UTF-8, so it can always be written.
  auto json = reportsToJson(reports.value);
  if (json.err) std::abort();
  auto again = reportsFromJson(json.value);
  if (again.err || again.value != reports.value) std::abort();
  auto twice = reportsToJson(again.value);
  if (twice.err || twice.value != json.value) std::abort();
  return 0;
}
