/*
 * Reads query parameters from a request's raw query; each call parses the whole query again, and a
 * query flagged malformed yields nothing at all, not even the pairs that did parse.
 */
#include "rest/helpers.h"

#include "http/form.h"

namespace merovane::rest {

std::string GetUrlVar(const http::Request& r, std::string_view key) {
  http::ParsedQuery q = http::ParseQuery(r.RawQuery);
  if (q.malformed) return {};
  return http::FirstValue(q.values, key);
}

std::vector<std::string> GetUrlVars(const http::Request& r, std::string_view key) {
  http::ParsedQuery q = http::ParseQuery(r.RawQuery);
  if (q.malformed) return {};
  auto it = q.values.find(std::string(key));
  if (it == q.values.end()) return {};
  return it->second;
}

}  // namespace merovane::rest
