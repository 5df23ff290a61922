#pragma once
// Form-urlencoded data (query strings and URL-encoded bodies), multipart form bodies and the
// media-type values that announce them. Every decoder here takes outside input and never fails
// hard: malformed parts are reported or skipped.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::http {

// A parameter set: each key with its values in order of appearance. Keys are kept in
// ascending byte order, which is also the order in which EncodeForm writes them.
using Values = std::map<std::string, std::vector<std::string>>;

// The first value of `key`, or the empty text.
std::string FirstValue(const Values& values, std::string_view key);

// Decodes one query component: "+" becomes a space and %XX escapes are decoded. Fails (returns
// false, `out` unspecified) on a "%" not followed by two hexadecimal digits.
bool QueryUnescape(std::string_view in, std::string& out);

struct ParsedQuery {
  Values values;   // every pair that decoded, malformed pairs skipped
  bool malformed = false;  // true when at least one pair did not decode
};

// Decodes form-urlencoded data: pairs separated by "&" or ";", empty pairs skipped, each pair
// split at its first "=" (no "=" means the empty value), "+" and %XX decoded in both halves.
ParsedQuery ParseQuery(std::string_view raw);

// Escapes one query component: letters, digits and "-", "_", ".", "~" stand for themselves, a
// space becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// Writes a parameter set in form-urlencoded form: keys in ascending byte order, each value as
// key=value, joined by "&".
std::string EncodeForm(const Values& values);

// A media-type header value such as `multipart/form-data; boundary="x"` (or a disposition
// such as `form-data; name="a"`): the type in lower case and its parameters (names in lower case, quoted values unquoted). `ok` is false when the
// value does not parse.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
  bool ok = false;
};
MediaType ParseMediaType(std::string_view value);

// The named, non-file fields of a multipart/form-data body with the given boundary, in order.
// `ok` is false when the body is not a well-formed multipart body; `values` is then empty.
struct MultipartForm {
  Values values;
  bool ok = false;
};
MultipartForm ParseMultipart(std::string_view body, std::string_view boundary);

// The largest URL-encoded or multipart body whose fields are read; a longer one yields none.
inline constexpr std::size_t kMaxFormBodyBytes = std::size_t{10} << 20;

}  // namespace merovane::http
