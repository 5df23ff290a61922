/*
 * Implements the Context readers of query parameters and path variables. Query reads are delegated
 * to GetUrlVar and GetUrlVars. Path variables are looked up in Request.Vars and converted by
 * parseInt, with HandlerAbort thrown on failure. UnmarshalUrlVars decodes the raw query once, then
 * picks parseBool, parseDouble or parseInt from each field's destination pointer type.
 */
#include "rest/context.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "http/form.h"
#include "rest/helpers.h"

namespace merovane::rest {

namespace {

// Parses a signed decimal integer of the given width; on failure returns the conversion
// error's text.
template <class Int>
std::string parseInt(std::string_view text, Int& out) {
  std::string quoted = "parsing \"" + std::string(text) + "\": ";
  std::string_view digits = text;
  // std::from_chars rejects a leading '+', so it is stripped first: "+42" yields 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Catches "", "+" and "-" up front so each gets "invalid syntax" rather than a from_chars error.
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) return quoted + "invalid syntax";
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return quoted + "value out of range";
  // A partial read counts as bad: "12x" stops at 'x' and gives "invalid syntax".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return quoted + "invalid syntax";
  return {};
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True" || s == "on") {
    out = true;
    return true;
  }
  // An empty value reads as false, so "?flag=" sets a bool field to false.
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False" || s == "off" ||
      s.empty()) {
    out = false;
    return true;
  }
  return false;
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  // std::strtod needs a NUL-terminated string, which a string_view does not guarantee.
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  // Rejects trailing text such as "1.5x", and out-of-range input such as "1e999", leaving out
  // unchanged.
  if (end != copy.c_str() + copy.size() || errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

std::string Context::UrlVar(std::string_view key) const { return GetUrlVar(Request, key); }

std::vector<std::string> Context::UrlVars(std::string_view key) const { return GetUrlVars(Request, key); }

std::string Context::MuxStringVar(std::string_view key) const {
  auto it = Request.Vars.find(std::string(key));
  // An absent key yields "", which the integer readers then report as "invalid syntax".
  return it == Request.Vars.end() ? std::string() : it->second;
}

std::int64_t Context::MuxInt64Var(std::string_view key) const {
  std::int64_t v = 0;
  std::string err = parseInt(MuxStringVar(key), v);
  if (!err.empty()) throw HandlerAbort("Context.MuxInt64Var(): " + err);
  return v;
}

std::int32_t Context::MuxInt32Var(std::string_view key) const {
  std::int32_t v = 0;
  std::string err = parseInt(MuxStringVar(key), v);
  if (!err.empty()) throw HandlerAbort("Context.MuxInt32Var(): " + err);
  return v;
}

Error Context::UnmarshalUrlVars(const std::vector<UrlVarField>& fields) const {
  http::ParsedQuery q = http::ParseQuery(Request.RawQuery);
  if (q.malformed) return Error("Could not parse query string");
  for (const auto& field : fields) {
    auto it = q.values.find(field.name);
    // Fields with no value keep whatever their destination already held.
    if (it == q.values.end() || it->second.empty()) continue;
    const std::string& value = it->second.front();
    bool ok = std::visit(
        [&](auto* dest) -> bool {
          using T = std::remove_pointer_t<decltype(dest)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *dest = value;
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            return parseBool(value, *dest);
          } else if constexpr (std::is_same_v<T, double>) {
            return parseDouble(value, *dest);
          } else {
            // Parsing into a temporary keeps *dest unchanged when the text has trailing
            // characters.
            T parsed{};
            if (!parseInt(value, parsed).empty()) return false;
            *dest = parsed;
            return true;
          }
        },
        field.dest);
    // Stops at the first bad value; fields before it have already been written.
    if (!ok) return Error("Parameter '" + field.name + "': Invalid value");
  }
  return {};
}

}  // namespace merovane::rest
