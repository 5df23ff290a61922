// Decodes arbitrary bytes as a query string and checks that encoding the result and decoding
// it again gives the same parameter set.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/form.h"

using namespace merovane::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  ParsedQuery q = ParseQuery(input);
  std::string encoded = EncodeForm(q.values);
  ParsedQuery again = ParseQuery(encoded);
  if (again.malformed || again.values != q.values) std::abort();
  std::string one;
  if (!QueryUnescape(QueryEscape(input), one) || one != input) std::abort();
  return 0;
}
