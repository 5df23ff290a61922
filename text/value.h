#pragma once
// Values delivered by the database and how the pages print them: as HTML text (the "%v"
// form, then HTML-escaped) and as JSON inside the report page's script.
//
// Everything here is a pure function of its arguments and safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace merovane::text {

// SQL NULL.
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// A byte string as the database client delivers it (bytea, and the text form of every type
// without a kind of its own). The evaluators turn these into text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A zone's name and its abbreviation at some instants ("Europe/Berlin", "CEST"). Each pair
// is held once for the life of the process and shared by every Time that carries it; the
// pairs come from the time-zone database and from constants in the code, a small set.
struct ZoneLabel {
  std::string zone;
  std::string abbrev;
};
// The shared label of a name and abbreviation; null when both are empty.
const ZoneLabel* zoneLabel(std::string_view zone, std::string_view abbrev);

// An instant together with the zone (or fixed offset) in which it was delivered.
struct Time {
  int64_t sec = 0;                   // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                  // 0 to 999999999
  int32_t offset = 0;                // seconds east of UTC of the value's zone at this instant
  const ZoneLabel* label = nullptr;  // null for a zone without name

  // Zone name ("Europe/Berlin", "UTC"); empty for a zone without name.
  std::string_view zone() const { return label ? std::string_view(label->zone) : std::string_view(); }
  // Zone abbreviation ("CEST", "UTC"); empty for a zone without name.
  std::string_view abbrev() const {
    return label ? std::string_view(label->abbrev) : std::string_view();
  }
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec && a.offset == b.offset &&
           (a.label == b.label || (a.zone() == b.zone() && a.abbrev() == b.abbrev()));
  }
};

// The date and time of a Time in its own zone. year may lie outside 0 to 9999.
struct Civil {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

// Null, boolean, signed 64-bit integer, double, text, byte string, time value. A real
// (single-precision) column is delivered as the double of its single-precision value.
using Value = std::variant<Null, bool, int64_t, double, std::string, Bytes, Time>;

// Short name of a value's kind, for error messages: "null", "bool", "int64", "float64",
// "string", "[]byte", "time.Time".
std::string_view kindName(const Value& v);

// Builds a Time from a local date and time at the given offset (seconds east of UTC).
Time makeTime(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec,
              int32_t offset, std::string_view zone = {}, std::string_view abbrev = {});
// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t daysFromCivil(int64_t year, int month, int day);
// The local date and time of t in its own zone.
Civil civil(const Time& t);

// Shortest decimal text that reads back as the same double, in exponent form (at least two
// exponent digits) when the decimal exponent is below -4 or at least 6: 1e+06, 100000,
// 1e-05, 0.0001; NaN, +Inf, -Inf.
std::string formatFloat(double d);
// For tests: the text form of a time that formatValue writes.
// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction without trailing zeros (none when
// zero), then the offset, then the abbreviation or, for a zone without name, the offset again.
std::string formatTimeForTest(const Time& t);
// The text form of a value in HTML pages (before escaping): "<nil>", true/false, decimal
// integers, formatFloat, the text itself (byte strings too), times in the form above.
std::string formatValue(const Value& v);
// The same three forms, appended to out.
void appendFloat(std::string& out, double d);
namespace detail {
// For tests: appendFloat by the way that serves every double, which the quicker way for whole
// numbers must match.
void appendFloatGeneralForTest(std::string& out, double d);
}  // namespace detail
void appendTime(std::string& out, const Time& t);
void appendValue(std::string& out, const Value& v);
// appendFloat of the double that the decimal text s names, written from s's own digits when
// they fix it: s is [-]DIGITS[.DIGITS][(e|E)[+|-]DIGITS] with at most 15 significant digits
// and a decimal exponent within +-300 (so the double nearest to s prints back as s's digits),
// and is not a negative zero. False, with out untouched, for any other text.
bool appendDecimalAsFloat(std::string& out, std::string_view s);

// HTML escaping of text and attribute values: & < > " ' + become &amp; &lt; &gt; &#34; &#39;
// &#43;, NUL becomes U+FFFD, everything else is copied unchanged.
std::string htmlEscape(std::string_view s);
void appendHtmlEscaped(std::string& out, std::string_view s);
// The most bytes the escaping of n bytes takes.
constexpr size_t htmlEscapedRoom(size_t n) { return 5 * n; }
// Writes the escaping of s at dst, which has room for htmlEscapedRoom(s.size()) bytes (more of
// them may be written over than the escaping takes); returns the end of what it wrote.
char* writeHtmlEscaped(char* dst, std::string_view s);
namespace detail {
// For tests: the byte-at-a-time form of appendHtmlEscaped, which the faster form must match.
void appendHtmlEscapedScalarForTest(std::string& out, std::string_view s);
}  // namespace detail
// htmlEscape(formatValue(v)).
std::string htmlValue(const Value& v);

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), its code point in cp; 0
// when the byte there starts none (overlong forms, surrogates and values past U+10FFFF are
// invalid).
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp);

// JSON string with HTML-safe escapes: \" \\ \n \r \t, other controls and < > & as \u00XX,
// U+2028/U+2029 as \u2028/\u2029, each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string& out, std::string_view s);
// For tests: RFC 3339 with the fraction's trailing zeros removed and "Z" for offset zero:
// 2015-08-07T10:30:00Z, 2015-08-07T10:30:00.5+02:00. Fails for years outside 0 to 9999.
Result<std::string> formatRfc3339ForTest(const Time& t);
// Appends the JSON of one value: null, true/false, integers, doubles in formatFloat's form,
// strings, byte strings as base64 strings, times as RFC 3339 strings. Fails (appending
// nothing useful) for NaN and infinities ("json: unsupported value: NaN") and for times
// outside years 0 to 9999.
Error appendJsonValue(std::string& out, const Value& v);
// What stands in the page script in place of JSON that could not be encoded:
// " /* <message, with "*/" written "* /"> */null ".
std::string jsonErrorComment(const Error& err);

}  // namespace merovane::text
