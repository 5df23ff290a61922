/*
 * Converts a list of reports to and from a JSON array of objects whose only fields are the strings
 * "name", "type" and "query". reportsToJson writes a fixed, indented layout and refuses any field
 * that is not valid UTF-8. reportsFromJson runs a Parser over the whole text, which accepts only
 * that shape: each key exactly once, every value a string. Every parse error is an InvalidArgument
 * naming a line and column. The Parser keeps only a view of the text and a position, so the text
 * must outlive it.
 */
#include "storetool/reports_json.h"

#include <optional>

#include "text/value.h"

namespace merovane::storetool {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::utf8Length(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // char may be signed, so without the cast the bytes of multi-byte sequences would be
        // negative and wrongly escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A reader over the whole document that knows its line and column, for messages.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // a byte-order mark some editors write
  }

  // "[]" gives an empty list. A trailing comma fails, because after ',' Object must find '{'. Only
  // whitespace may follow the closing bracket.
  Result<std::vector<ReportText>> Document() {
    Result<std::vector<ReportText>> result;
    SkipSpace();
    if (!Take('[')) return Fail<std::vector<ReportText>>("expected '[' to start the list of reports");
    SkipSpace();
    if (!Take(']')) {
      for (;;) {
        // The index counts from 1 and is used only in messages.
        auto report = Object(result.value.size() + 1);
        if (report.err) return {{}, report.err};
        result.value.push_back(std::move(report.value));
        SkipSpace();
        if (Take(']')) break;
        if (!Take(',')) return Fail<std::vector<ReportText>>("expected ',' or ']' after a report");
        SkipSpace();
      }
    }
    SkipSpace();
    if (pos_ != s_.size()) return Fail<std::vector<ReportText>>("unexpected text after the list of reports");
    return result;
  }

 private:
  Result<ReportText> Object(size_t index) {
    if (!Take('{')) return Fail<ReportText>("expected '{' to start report " + std::to_string(index));
    // Indexed like kNames. The optional tells an absent field from an empty string, so "name": ""
    // counts as given.
    std::optional<std::string> fields[3];
    static constexpr std::string_view kNames[3] = {"name", "type", "query"};
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        SkipSpace();
        // Saved so that unknown or repeated keys are reported at the key's opening quote rather
        // than after it.
        const size_t key_at = pos_;
        auto key = String();
        if (key.err) return {{}, key.err};
        int which = -1;
        for (int i = 0; i < 3; i++)
          if (key.value == kNames[i]) which = i;
        if (which < 0) return FailAt<ReportText>(key_at, "unknown field " + Quoted(key.value) + " (expected \"name\", \"type\" and \"query\")");
        if (fields[which]) return FailAt<ReportText>(key_at, "field " + Quoted(key.value) + " given twice");
        SkipSpace();
        if (!Take(':')) return Fail<ReportText>("expected ':' after a field name");
        SkipSpace();
        auto value = String();
        if (value.err) return {{}, value.err};
        fields[which] = std::move(value.value);
        SkipSpace();
        if (Take('}')) break;
        if (!Take(',')) return Fail<ReportText>("expected ',' or '}' after a field");
      }
    }
    // A missing field is reported at the closing brace that was just taken.
    for (int i = 0; i < 3; i++)
      if (!fields[i])
        return FailAt<ReportText>(pos_ - 1, "report " + std::to_string(index) + " has no field \"" + std::string(kNames[i]) + "\"");
    return {ReportText{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])}, {}};
  }

  // Copies whole UTF-8 sequences as they stand, decodes escapes, and rejects raw control bytes and
  // invalid UTF-8.
  Result<std::string> String() {
    Result<std::string> result;
    if (!Take('"')) return Fail<std::string>("expected a string");
    std::string& out = result.value;
    for (;;) {
      if (pos_ >= s_.size()) return Fail<std::string>("the string does not end");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return result;
      }
      if (c < 0x20) return Fail<std::string>("control character in a string (write it as an escape)");
      if (c == '\\') {
        if (Error err = Escape(out)) return {{}, err};
        continue;
      }
      uint32_t cp = 0;
      const size_t n = text::utf8Length(s_, pos_, cp);
      if (n == 0) return Fail<std::string>("invalid UTF-8 in a string");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // After a backslash: appends the character it stands for.
  Error Escape(std::string& out) {
    // The position of the backslash; every error about this escape points there.
    const size_t at = pos_++;
    if (pos_ >= s_.size()) return FailAt<int>(at, "the string does not end").err;
    const char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return FailAt<int>(at, "unknown escape '\\" + std::string(1, e) + "'").err;
    }
    auto cp = Hex4(at);
    if (cp.err) return cp.err;
    uint32_t c = cp.value;
    // A low surrogate can only follow a high one, as the second half of a pair.
    if (c >= 0xDC00 && c <= 0xDFFF) return FailAt<int>(at, "a low surrogate escape without a high one").err;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return FailAt<int>(at, "a high surrogate escape without a low one").err;
      pos_ += 2;
      auto low = Hex4(at);
      if (low.err) return low.err;
      if (low.value < 0xDC00 || low.value > 0xDFFF)
        return FailAt<int>(at, "a high surrogate escape without a low one").err;
      c = 0x10000 + ((c - 0xD800) << 10) + (low.value - 0xDC00);
    }
    appendUtf8(out, c);
    return {};
  }

  // On failure pos_ does not move, and the error points at the backslash.
  Result<uint32_t> Hex4(size_t at) {
    Result<uint32_t> result;
    if (pos_ + 4 > s_.size()) return FailAt<uint32_t>(at, "'\\u' needs four hexadecimal digits");
    for (int i = 0; i < 4; i++) {
      const char h = s_[pos_ + i];
      uint32_t d;
      if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
      else return FailAt<uint32_t>(at, "'\\u' needs four hexadecimal digits");
      // Digits are read most significant first: "00e9" gives 0xE9.
      result.value = result.value * 16 + d;
    }
    pos_ += 4;
    return result;
  }

  // c is at most 0x10FFFF here, since it comes from four hex digits or a surrogate pair. For
  // example, 0xE9 gives the two bytes 0xC3 0xA9.
  static void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Keeps at most 60 bytes of the text before escaping it, so that messages stay short.
  static std::string Quoted(std::string_view s) {
    std::string out;
    appendString(out, s.substr(0, 60));
    return out;
  }

  // Only the four whitespace characters that JSON allows are skipped.
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  template <class T>
  Result<T> Fail(const std::string& what) const {
    return FailAt<T>(pos_, what);
  }
  template <class T>
  Result<T> FailAt(size_t at, const std::string& what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < s_.size(); i++) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return {{}, Error::InvalidArgument("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what)};
  }

  // Only a view: the text given to the constructor must stay alive while the Parser is used.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Each report's three fields are checked before anything of it is written, and the first invalid
// one ends the call with an error.
Result<std::string> reportsToJson(const std::vector<ReportText>& reports) {
  Result<std::string> result;
  std::string& out = result.value;
  if (reports.empty()) {
    out = "[]\n";
    return result;
  }
  out += "[\n";
  for (size_t i = 0; i < reports.size(); i++) {
    const ReportText& r = reports[i];
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"name", &r.name},
                                       {"type", &r.type},
                                       {"query", &r.query}}) {
      if (!validUtf8(*value)) {
        std::string name;
        // The name may itself be the invalid field, so the message shows it as ASCII, with '?' for
        // every other byte.
        for (unsigned char c : r.name.substr(0, 60)) name += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
        result.err = Error::InvalidArgument("report \"" + name + "\": its " + field +
                                            " is not valid UTF-8, which JSON cannot hold");
        return result;
      }
    }
    out += "  {\n    \"name\": ";
    appendString(out, r.name);
    out += ",\n    \"type\": ";
    appendString(out, r.type);
    out += ",\n    \"query\": ";
    appendString(out, r.query);
    // Only the last object has no comma after it.
    out += i + 1 < reports.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]\n";
  return result;
}

Result<std::vector<ReportText>> reportsFromJson(std::string_view json) { return Parser(json).Document(); }

}  // namespace merovane::storetool
