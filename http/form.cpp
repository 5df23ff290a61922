/*
 * Decodes and encodes form-urlencoded parameter sets, parses media-type and disposition values,
 * and extracts named fields from multipart bodies. ParseQuery splits the text into pairs and
 * decodes each half with QueryUnescape. EncodeForm escapes each half with QueryEscape, so a
 * decoded set encodes to text that decodes back to the same set. ParseMultipart reads each part's
 * headers into Headers and passes its Content-Disposition through ParseMediaType to decide whether
 * the part becomes a field. Bad input is reported through the `malformed` or `ok` flags.
 */
#include "http/form.h"

#include "common/ascii.h"
#include "http/headers.h"
#include "http/path.h"

namespace merovane::http {

namespace {

// Visible ASCII minus the separators below; control bytes, space, DEL and every byte from 0x80 up
// end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && ascii::IsOws(s[i])) ++i;
}

// May return an empty token; `i` is left on the first byte that is not a token character.
std::string_view readToken(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

}  // namespace

std::string FirstValue(const Values& values, std::string_view key) {
  auto it = values.find(std::string(key));
  // A missing key and a key with an empty list both give the empty text.
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The two hex digits must exist: for "%4", i + 2 = 2 >= 2 fails, while "%41" passes.
      if (i + 2 >= in.size()) return false;
      int hi = ascii::HexValue(in[i + 1]);
      int lo = ascii::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2B" gives 2*16 + 11 = 43, a literal "+"; only a raw "+" becomes a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery result;
  std::string key;
  std::string value;
  std::size_t i = 0;
  while (i < raw.size()) {
    // Either separator ends a pair; when `j` is the size, `i` moves past the end and the loop
    // stops.
    std::size_t j = raw.find_first_of("&;", i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view pair = raw.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A pair that fails is dropped, but later pairs are still read: in "action=edit&x=%zz",
    // `action` is kept. `key` and `value` are reused, since QueryUnescape clears them first.
    if (!QueryUnescape(k, key) || !QueryUnescape(v, value)) {
      result.malformed = true;
      continue;
    }
    // Repeated keys append to the key's list in order of appearance.
    result.values[key].push_back(value);
  }
  return result;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high and low nibbles become two hex digits, so "/" (0x2F) becomes "%2F".
      out += ascii::kUpperHex[c >> 4];
      out += ascii::kUpperHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [key, vs] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : vs) {
      // "&" goes before every value except the first written. A key with an empty list writes
      // nothing, so it does not come back when the text is decoded.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType mt;
  std::size_t i = 0;
  skipSpace(value, i);
  std::string_view major = readToken(value, i);
  if (major.empty()) return mt;
  mt.type = ascii::Lower(major);
  // A disposition ("form-data; name=...") has a single token; a media type two.
  if (i < value.size() && value[i] == '/') {
    ++i;
    std::string_view minor = readToken(value, i);
    // A slash must be followed by a subtype, so "text/" is refused.
    if (minor.empty()) return MediaType{};
    mt.type += "/" + ascii::Lower(minor);
  }
  skipSpace(value, i);
  while (i < value.size()) {
    // Any text other than ";" after the type or after a parameter refuses the whole value, as in
    // "a/b x".
    if (value[i] != ';') return MediaType{};
    ++i;
    skipSpace(value, i);
    if (i >= value.size()) break;  // a trailing ";" is tolerated
    std::string name = ascii::Lower(readToken(value, i));
    if (name.empty() || i >= value.size() || value[i] != '=') return MediaType{};
    ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next byte literal. A backslash as the last byte is kept as itself,
        // and the loop then ends without a closing quote, so the value is refused.
        if (c == '\\' && i < value.size()) c = value[i++];
        v += c;
      }
      if (!closed) return MediaType{};
    } else {
      v = std::string(readToken(value, i));
      if (v.empty()) return MediaType{};
    }
    // A repeated parameter name, such as "x=1; x=2", refuses the whole value.
    if (mt.params.count(name)) return MediaType{};
    mt.params.emplace(std::move(name), std::move(v));
    skipSpace(value, i);
  }
  mt.ok = true;
  return mt;
}

namespace {

// Reads one line ending at "\n" (a preceding "\r" removed). False at the end of the input.
bool nextLine(std::string_view body, std::size_t& pos, std::string_view& line) {
  if (pos >= body.size()) return false;
  std::size_t nl = body.find('\n', pos);
  // A last line without "\n" is never returned, so an unterminated tail is not read as a line.
  if (nl == std::string_view::npos) return false;
  line = body.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

}  // namespace

MultipartForm ParseMultipart(std::string_view body, std::string_view boundary) {
  MultipartForm form;
  // The boundary must be 1 to 70 bytes long.
  if (boundary.empty() || boundary.size() > 70) return form;
  const std::string dash = "--" + std::string(boundary);

  // Skip the preamble up to the first delimiter line.
  std::size_t pos = 0;
  std::string_view line;
  for (;;) {
    if (!nextLine(body, pos, line)) return form;
    if (line.substr(0, dash.size()) == dash && ascii::TrimOws(line.substr(dash.size())).empty()) {
      break;
    }
    // A closing "--B--" before any opening delimiter means there are no parts, and it is returned
    // with `ok` false.
    if (line.substr(0, dash.size()) == dash && line.substr(dash.size()) == "--") return form;
  }
  // The delimiter between parts is a line break followed by "--boundary"; the line break
  // belongs to the delimiter, not to the part's content.
  const std::string lfDelim = "\n" + dash;

  Values values;
  for (;;) {
    // Part headers up to an empty line.
    Headers headers;
    for (;;) {
      if (!nextLine(body, pos, line)) return form;
      if (line.empty()) break;
      // A line that starts with white space is skipped only after a first field; as the first
      // line, it falls through to the colon check.
      if (ascii::IsOws(line.front()) && !headers.Fields().empty()) {
        continue;  // folded continuation lines add nothing we read
      }
      std::size_t colon = line.find(':');
      // A line with no colon, or one that starts with a colon, ends the parse with `ok` false.
      if (colon == std::string_view::npos || colon == 0) return form;
      headers.Add(ascii::TrimOws(line.substr(0, colon)), ascii::TrimOws(line.substr(colon + 1)));
    }
    // Content up to the next delimiter.
    std::size_t end = body.find(lfDelim, pos);
    std::size_t contentEnd = end;
    if (end == std::string_view::npos) return form;
    // The "\r" before "\n--B" is dropped: "x\r\ny\r\n--B" gives the content "x\r\ny". An empty
    // part, with "\r\n--B" right after its blank line, gives the empty content.
    if (end > pos && body[end - 1] == '\r') contentEnd = end - 1;
    // A delimiter must be followed by "--" or by optional white space and a line break.
    std::size_t after = end + lfDelim.size();
    std::string_view content = body.substr(pos, contentEnd - pos);
    bool last = false;
    // A "--" right after the delimiter marks the last part; whatever follows it is ignored.
    if (body.substr(after, 2) == "--") {
      last = true;
    } else {
      std::size_t p = after;
      while (p < body.size() && ascii::IsOws(body[p])) ++p;
      if (p < body.size() && body[p] == '\r') ++p;
      // Text such as "--Bjunk" after the delimiter is refused.
      if (p >= body.size() || body[p] != '\n') {
        // Not a delimiter after all ("--boundary" followed by other text): treat as malformed.
        return form;
      }
      pos = p + 1;
    }

    MediaType disposition = ParseMediaType(headers.Get("Content-Disposition"));
    if (disposition.ok && disposition.type == "form-data") {
      auto name = disposition.params.find("name");
      // Parts with a filename, without a name, or with an unreadable disposition are skipped
      // without failing the body.
      bool isFile = disposition.params.count("filename") || disposition.params.count("filename*");
      if (name != disposition.params.end() && !name->second.empty() && !isFile) {
        values[name->second].emplace_back(content);
      }
    }
    if (last) break;
  }
  // The values reach `form` only on success, so every early return leaves `form.values` empty.
  form.values = std::move(values);
  form.ok = true;
  return form;
}

}  // namespace merovane::http
