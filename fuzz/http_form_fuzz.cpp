// Input: a Content-Type line, a query line, then the body. Builds a POST request and reads its
// merged form; also parses the body as multipart with the first line as boundary.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/form.h"
#include "http/request.h"

using namespace merovane::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t first = input.find('\n');
  if (first == std::string::npos) return 0;
  std::size_t second = input.find('\n', first + 1);
  if (second == std::string::npos) return 0;
  Request r;
  r.Method = "POST";
  r.Headers.Set("Content-Type", input.substr(0, first));
  r.RawQuery = input.substr(first + 1, second - first - 1);
  r.Body = input.substr(second + 1);
  const Values& form = r.Form();
  for (const auto& [key, values] : form) {
    if (values.empty()) std::abort();
    if (r.FormValue(key) != values.front()) std::abort();
  }
  MultipartForm mf = ParseMultipart(r.Body, input.substr(0, std::min<std::size_t>(first, 80)));
  if (!mf.ok && !mf.values.empty()) std::abort();
  return 0;
}
