#include "pg/values.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <date/tz.h>

#include "common/ascii.h"
#include "pg/pool.h"
#include "pg/zone_rule.h"
#include "text/quote.h"

namespace merovane::pg {

namespace {

using text::Bytes;
using text::Time;
using text::Value;

Error badValue(std::string_view kind, std::string_view s) {
  return Error("pq: cannot read " + std::string(kind) + " value " + text::quote(s));
}

// A small cursor over a value's text.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool eat(std::string_view w) {
    if (s.substr(i, w.size()) == w) {
      i += w.size();
      return true;
    }
    return false;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // One or more decimal digits, at most 18.
  bool number(int64_t& out) {
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) v = v * 10 + (s[i++] - '0');
    out = v;
    return i > start && (i >= s.size() || s[i] < '0' || s[i] > '9');
  }
};

struct Clock {
  int hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

bool parseDate(Cursor& c, int64_t& year, int& month, int& day) {
  return c.number(year) && c.eat('-') && c.digits(2, month) && c.eat('-') && c.digits(2, day) &&
         month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool parseClock(Cursor& c, Clock& t) {
  if (!(c.digits(2, t.hour) && c.eat(':') && c.digits(2, t.minute) && c.eat(':') &&
        c.digits(2, t.second)))
    return false;
  if (c.eat('.')) {
    int n = 0;
    int32_t v = 0;
    while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (n < 9) {
        v = v * 10 + (c.s[c.i] - '0');
        ++n;
      }
      ++c.i;
    }
    if (n == 0) return false;
    for (int k = n; k < 9; ++k) v *= 10;
    t.nsec = v;
  }
  return t.hour <= 24 && t.minute <= 59 && t.second <= 60;
}

// +HH, +HH:MM, +HH:MM:SS (or -), in seconds east of UTC.
bool parseOffset(Cursor& c, int32_t& offset) {
  int sign;
  if (c.eat('+')) {
    sign = 1;
  } else if (c.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int h = 0, m = 0, s = 0;
  if (!c.digits(2, h)) return false;
  if (c.eat(':') && !c.digits(2, m)) return false;
  if (c.eat(':') && !c.digits(2, s)) return false;
  offset = sign * (h * 3600 + m * 60 + s);
  return true;
}

// Years before Christ count down from 1 BC, which is year 0.
bool parseEra(Cursor& c, int64_t& year) {
  if (c.eat(" BC")) year = 1 - year;
  return c.done();
}

// The zone the connection's TimeZone names, or none when the time-zone database does not
// know it, with the rule of its zone file. Looked-up names are remembered per thread.
struct KnownZone {
  const date::time_zone* zone = nullptr;
  const zonerule::ZoneFileTail* tail = nullptr;
};
KnownZone findZone(std::string_view name) {
  thread_local std::string lastName;
  thread_local KnownZone last;
  thread_local bool cached = false;
  if (cached && name == lastName) return last;
  KnownZone z;
  if (!name.empty()) {
    try {
      z.zone = date::locate_zone(name);
    } catch (const std::exception&) {
      z.zone = nullptr;
    }
  }
  if (z.zone != nullptr) z.tail = zonerule::zoneFileTail(z.zone->name());
  lastName = name;
  last = z;
  cached = true;
  return z;
}

// Places an instant sent at offset in the connection's zone when the zone has that offset
// then: sets the zone label of v. From the last transition that the zone file lists on, the
// file's rule says what the zone does; before it, the time-zone library.
void placeInZone(Time& v, int32_t offset, detail::ZoneCache& zc) {
  if (!zc.looked) {
    const KnownZone z = findZone(zc.name);
    zc.zone = z.zone;
    zc.tail = z.tail;
    zc.looked = true;
  }
  if (zc.zone == nullptr) return;
  if (!(zc.haveSpan && v.sec >= zc.begin && v.sec < zc.end)) {
    if (zc.tail != nullptr && v.sec >= zc.tail->lastTransition) {
      const zonerule::LocalTime lt = zonerule::localTime(zc.tail->rule, v.sec);
      zc.begin = std::max(lt.begin, zc.tail->lastTransition);
      zc.end = lt.end;
      zc.offset = lt.offset;
      zc.label = text::zoneLabel(zc.name, lt.abbrev);
      zc.haveSpan = true;
    } else {
      try {
        auto info = zc.zone->get_info(date::sys_seconds{std::chrono::seconds{v.sec}});
        zc.begin = info.begin.time_since_epoch().count();
        zc.end = info.end.time_since_epoch().count();
        // The library's last span runs on for ever; the rule takes over where it begins.
        if (zc.tail != nullptr) zc.end = std::min(zc.end, zc.tail->lastTransition);
        zc.offset = static_cast<int32_t>(info.offset.count());
        zc.label = text::zoneLabel(zc.name, info.abbrev);
        zc.haveSpan = v.sec >= zc.begin && v.sec < zc.end;
        if (!zc.haveSpan) {
          // A span that does not hold the instant: use its answer once, keep nothing.
          if (info.offset.count() == offset) v.label = zc.label;
          return;
        }
      } catch (const std::exception&) {
        // Outside what the zone's data covers: keep the unnamed zone.
        return;
      }
    }
  }
  if (zc.offset == offset) v.label = zc.label;
}

// Two digits at s[i], known to be digits.
int two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

#if defined(__SSE2__)
// "YYYY-MM-DD HH:MM:SS" at the start of s (at least 19 bytes), the first 16 bytes checked at
// once. Reads the date and clock; false when s starts otherwise.
bool readDateAndClock(std::string_view s, int64_t& year, int& month, int& day, Clock& t) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  // Digits are the bytes whose distance above '0' is at most 9.
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i sep =
      _mm_cmpeq_epi8(v, _mm_setr_epi8(0, 0, 0, 0, '-', 0, 0, '-', 0, 0, ' ', 0, 0, ':', 0, 0));
  constexpr unsigned kSeparators = (1u << 4) | (1u << 7) | (1u << 10) | (1u << 13);
  const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(digit));
  const unsigned seps = static_cast<unsigned>(_mm_movemask_epi8(sep));
  if ((digits | kSeparators) != 0xFFFF || (seps & kSeparators) != kSeparators) return false;
  if (s[16] != ':' || !ascii::IsDigit(s[17]) || !ascii::IsDigit(s[18])) return false;
  alignas(16) uint8_t b[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), d);
  year = b[0] * 1000 + b[1] * 100 + b[2] * 10 + b[3];
  month = b[5] * 10 + b[6];
  day = b[8] * 10 + b[9];
  t.hour = b[11] * 10 + b[12];
  t.minute = b[14] * 10 + b[15];
  t.second = two(s, 17);
  return true;
}
#else
bool readDateAndClock(std::string_view s, int64_t& year, int& month, int& day, Clock& t) {
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!ascii::IsDigit(s[k])) return false;
  year = two(s, 0) * 100 + two(s, 2);
  month = two(s, 5);
  day = two(s, 8);
  t.hour = two(s, 11);
  t.minute = two(s, 14);
  t.second = two(s, 17);
  return true;
}
#endif

// The usual shape of a date, timestamp or timestamptz the server sends, read at fixed
// places: "YYYY-MM-DD", then for times " HH:MM:SS" with an optional fraction, then for
// timestamptz "+HH" with optional ":MM" (or -). Returns false, leaving the rest to the
// general reader, for anything else (other year widths, BC, seconds in the offset, errors).
bool readUsualTime(Oid type, std::string_view s, int64_t& year, int& month, int& day, Clock& t,
                   int32_t& offset) {
  size_t i = 10;
  if (type == kDate) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
      if (!ascii::IsDigit(s[k])) return false;
    year = two(s, 0) * 100 + two(s, 2);
    month = two(s, 5);
    day = two(s, 8);
  } else {
    if (s.size() < 19 || !readDateAndClock(s, year, month, day, t)) return false;
    i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      int32_t v = 0;
      while (i < s.size() && ascii::IsDigit(s[i]) && i - start < 9) v = v * 10 + (s[i++] - '0');
      if (i == start || (i < s.size() && ascii::IsDigit(s[i]))) return false;
      for (size_t k = i - start; k < 9; ++k) v *= 10;
      t.nsec = v;
    }
    if (t.hour > 24 || t.minute > 59 || t.second > 60) return false;
    if (type == kTimestamptz) {
      if (i + 3 > s.size() || (s[i] != '+' && s[i] != '-') || !ascii::IsDigit(s[i + 1]) ||
          !ascii::IsDigit(s[i + 2]))
        return false;
      const int sign = s[i] == '+' ? 1 : -1;
      int32_t off = two(s, i + 1) * 3600;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (i + 3 > s.size() || !ascii::IsDigit(s[i + 1]) || !ascii::IsDigit(s[i + 2])) return false;
        off += two(s, i + 1) * 60;
        i += 3;
      }
      offset = sign * off;
    }
  }
  return i == s.size() && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The types read as time values.
bool isTimeType(Oid type) { return type == kDate || type == kTimestamp || type == kTimestamptz; }

// text::daysFromCivil of a date, remembering the last one in zc.
int64_t daysOf(detail::ZoneCache& zc, int64_t year, int month, int day) {
  if (!(zc.dayYear == year && zc.dayMonth == month && zc.dayOfMonth == day)) {
    zc.days = text::daysFromCivil(year, month, day);
    zc.dayYear = year;
    zc.dayMonth = month;
    zc.dayOfMonth = day;
  }
  return zc.days;
}

// Sets out to the time value of a date and clock read at the given offset.
void setTime(Oid type, int64_t year, int month, int day, const Clock& t, int32_t offset,
             detail::ZoneCache& zc, Value& out) {
  Time& v = out.emplace<Time>();
  v.sec = daysOf(zc, year, month, day) * 86400 + int64_t{t.hour} * 3600 +
          int64_t{t.minute} * 60 + t.second - offset;
  v.nsec = t.nsec;
  v.offset = offset;
  if (type == kTimestamptz) placeInZone(v, offset, zc);
}

// Reads a date, timestamp or timestamptz in any form the server sends: years of any width,
// BC, offsets with seconds; "infinity" and "-infinity" as byte strings.
Error decodeTimeGeneral(Oid type, std::string_view s, detail::ZoneCache& zc, bool bytesAsText,
                        Value& out) {
  if (s == "infinity" || s == "-infinity") {
    if (bytesAsText) {
      out.emplace<std::string>(s);
    } else {
      out.emplace<Bytes>().data.assign(s);
    }
    return {};
  }
  std::string_view kind = type == kDate ? "date" : type == kTimestamp ? "timestamp" : "timestamptz";
  Cursor c{s};
  int64_t year;
  int month, day;
  Clock t;
  int32_t offset = 0;
  if (!parseDate(c, year, month, day)) return badValue(kind, s);
  if (type != kDate) {
    if (!c.eat(' ') || !parseClock(c, t)) return badValue(kind, s);
    if (type == kTimestamptz && !parseOffset(c, offset)) return badValue(kind, s);
  }
  if (!parseEra(c, year)) return badValue(kind, s);
  setTime(type, year, month, day, t, offset, zc, out);
  return {};
}

// The usual shapes at fixed places, everything else through the general reader.
Error decodeTime(Oid type, std::string_view s, detail::ZoneCache& zc, bool bytesAsText,
                 Value& out) {
  int64_t year;
  int month, day;
  Clock t;
  int32_t offset = 0;
  if (!readUsualTime(type, s, year, month, day, t, offset)) {
    return decodeTimeGeneral(type, s, zc, bytesAsText, out);
  }
  setTime(type, year, month, day, t, offset, zc, out);
  return {};
}

Error decodeTimeOfDay(Oid type, std::string_view s, Value& out) {
  Cursor c{s};
  Clock t;
  int32_t offset = 0;
  if (!parseClock(c, t)) return badValue(type == kTime ? "time" : "timetz", s);
  if (type == kTimetz && !parseOffset(c, offset)) return badValue("timetz", s);
  if (!c.done()) return badValue(type == kTime ? "time" : "timetz", s);
  if (type == kTime) {
    out = text::makeTime(0, 1, 1, t.hour, t.minute, t.second, t.nsec, 0, "UTC", "UTC");
  } else {
    out = text::makeTime(0, 1, 1, t.hour, t.minute, t.second, t.nsec, offset);
  }
  return {};
}

// Decodes onto the end of out.
Error decodeBytea(std::string_view s, std::string& out) {
  if (s.substr(0, 2) == "\\x") {
    // The error quotes the value as received, prefix included.
    const std::string_view hex = s.substr(2);
    if (hex.size() % 2 != 0) return badValue("bytea", s);
    const size_t start = out.size();
    out.resize(start + hex.size() / 2);
    char* p = out.data() + start;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = ascii::HexValue(hex[i]), lo = ascii::HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) return badValue("bytea", s);
      *p++ = static_cast<char>(hi * 16 + lo);
    }
    return {};
  }
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i += 2;
      continue;
    }
    if (i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 4;
      continue;
    }
    return badValue("bytea", s);
  }
  return {};
}

// The delivered value of type for its text s, into out.
Error decodeInto(Oid type, std::string_view s, detail::ZoneCache& zc, bool bytesAsText,
                 Value& out) {
  switch (type) {
    case kBool:
      out = !s.empty() && s[0] == 't';
      return {};
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || end != s.data() + s.size()) return badValue("integer", s);
      out = v;
      return {};
    }
    case kFloat4: {
      float f = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
      if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
        // Subnormal values the server can send; strtof reads them to the nearest float.
        f = std::strtof(std::string(s).c_str(), nullptr);
      } else if (ec != std::errc() || end != s.data() + s.size()) {
        return badValue("real", s);
      }
      out = static_cast<double>(f);
      return {};
    }
    case kFloat8: {
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
        d = std::strtod(std::string(s).c_str(), nullptr);
      } else if (ec != std::errc() || end != s.data() + s.size()) {
        return badValue("double precision", s);
      }
      out = d;
      return {};
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      return decodeTime(type, s, zc, bytesAsText, out);
    case kTime:
    case kTimetz:
      return decodeTimeOfDay(type, s, out);
    case kBytea: {
      std::string bytes;
      if (Error e = decodeBytea(s, bytes)) return e;
      if (bytesAsText) {
        out = std::move(bytes);
      } else {
        out = Bytes{std::move(bytes)};
      }
      return {};
    }
    default:
      if (bytesAsText) {
        out.emplace<std::string>(s);
      } else {
        out.emplace<Bytes>().data.assign(s);
      }
      return {};
  }
}

}  // namespace

Result<Value> decodeValueForTest(Oid type, std::string_view s, std::string_view timeZone) {
  Result<Value> r;
  detail::ZoneCache zc;
  zc.name = timeZone;
  r.err = decodeInto(type, s, zc, false, r.value);
  if (r.err) r.value = Value{};
  return r;
}

namespace detail {
Result<Value> decodeTimeGeneralForTest(Oid type, std::string_view s, std::string_view timeZone) {
  Result<Value> r;
  ZoneCache zc;
  zc.name = timeZone;
  r.err = pg::decodeTimeGeneral(type, s, zc, false, r.value);
  if (r.err) r.value = Value{};
  return r;
}

std::vector<Result<Value>> decodeColumnForTest(Oid type, const std::vector<std::string>& texts,
                                               std::string_view timeZone) {
  std::vector<Result<Value>> out;
  ZoneCache zc;
  zc.name = timeZone;
  for (const std::string& s : texts) {
    Result<Value> r;
    r.err = decodeInto(type, s, zc, false, r.value);
    if (r.err) r.value = Value{};
    out.push_back(std::move(r));
  }
  return out;
}
}  // namespace detail

Decoder::Decoder(const Rows& rows, bool bytesAsText)
    : rows_(rows), bytesAsText_(bytesAsText) {
  zone_.name = rows.timeZone();
  columns_.resize(rows.columnCount());
  for (int c = 0; c < rows.columnCount(); ++c) columns_[c].type = rows.columnType(c);
}

namespace {

// True when s is an integer exactly as the decimal form of its value prints: an optional '-',
// then digits without a leading zero (or "0" alone), few enough to fit any integer column.
bool isPlainInteger(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const size_t digits = s.size() - i;
  if (digits == 0 || digits > 18) return false;
  if (s[i] == '0') return s.size() == 1;
  for (; i < s.size(); ++i) {
    if (!ascii::IsDigit(s[i])) return false;
  }
  return true;
}

// Days in a month of the proleptic Gregorian calendar.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "+0200", "-0330": an offset of whole minutes below 100 hours, as the page prints it.
void appendOffset(std::string& out, int32_t offset) {
  const int32_t minutes = offset < 0 ? -offset / 60 : offset / 60;
  const char text[5] = {offset < 0 ? '-' : '+', static_cast<char>('0' + minutes / 600),
                        static_cast<char>('0' + minutes / 60 % 10),
                        static_cast<char>('0' + minutes % 60 / 10),
                        static_cast<char>('0' + minutes % 10)};
  out.append(text, sizeof text);
}

// Reads the usual form of a date, timestamp or timestamptz (readUsualTime) when the value
// prints back the date and clock as sent; false for what goes the general way: a day past the
// end of its month, hour 24, a leap second.
bool readPrintableTime(Oid type, std::string_view s, int64_t& year, int& month, int& day,
                       Clock& t, int32_t& offset) {
  return readUsualTime(type, s, year, month, day, t, offset) && day <= daysInMonth(year, month) &&
         t.hour <= 23 && t.second <= 59;
}

// The fraction of a second in the usual form s (after its 19 bytes of date and clock),
// without trailing zeros: ".5", or empty.
std::string_view usualFraction(std::string_view s) {
  if (s.size() <= 19 || s[19] != '.') return {};
  size_t end = 20;
  while (end < s.size() && ascii::IsDigit(s[end])) ++end;
  while (end > 20 && s[end - 1] == '0') --end;
  return end > 20 ? s.substr(19, end - 19) : std::string_view();
}

// The page text of a date, timestamp or timestamptz in the usual form, written from the
// server's text: the value keeps the offset it was sent at, so the page shows the same local
// date and clock, then the offset and the zone's abbreviation (or the offset again). False,
// with out untouched, for any other form and for a date or clock that the value would not
// print back as sent (a day past the end of its month, hour 24, a leap second): those go the
// general way.
bool appendUsualTimeText(Oid type, std::string_view s, detail::ZoneCache& zc, std::string& out) {
  int64_t year;
  int month, day;
  Clock t;
  int32_t offset = 0;
  if (!readPrintableTime(type, s, year, month, day, t, offset)) return false;
  if (type == kDate) {
    out += s;
    out += " 00:00:00";
  } else {
    out.append(s.data(), 19);
    out += usualFraction(s);
  }
  out += ' ';
  appendOffset(out, offset);
  out += ' ';
  std::string_view abbrev;
  if (type == kTimestamptz) {
    Time v;
    v.sec = daysOf(zc, year, month, day) * 86400 + int64_t{t.hour} * 3600 +
            int64_t{t.minute} * 60 + t.second - offset;
    v.offset = offset;
    placeInZone(v, offset, zc);
    abbrev = v.abbrev();
  }
  if (abbrev.empty()) {
    appendOffset(out, offset);
  } else {
    out += abbrev;
  }
  return true;
}

}  // namespace

bool Decoder::appendUsualTimeJson(int r, int c, std::string& out) {
  const Oid type = columns_[c].type;
  if (!isTimeType(type)) return false;
  const std::string_view s = rows_.text(r, c);
  int64_t year;
  int month, day;
  Clock t;
  int32_t offset = 0;
  if (!readPrintableTime(type, s, year, month, day, t, offset)) return false;
  // Years of four digits only: within what the JSON form holds.
  char buf[48];
  char* p = buf;
  *p++ = '"';
  std::memcpy(p, s.data(), 10);
  p += 10;
  if (type == kDate) {
    std::memcpy(p, "T00:00:00", 9);
    p += 9;
  } else {
    *p++ = 'T';
    std::memcpy(p, s.data() + 11, 8);
    p += 8;
    // No fraction is an empty view with no data, which memcpy must not be given.
    const std::string_view fraction = usualFraction(s);
    if (!fraction.empty()) std::memcpy(p, fraction.data(), fraction.size());
    p += fraction.size();
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const int32_t minutes = offset < 0 ? -offset / 60 : offset / 60;
    const char zone[6] = {offset < 0 ? '-' : '+', static_cast<char>('0' + minutes / 600),
                          static_cast<char>('0' + minutes / 60 % 10), ':',
                          static_cast<char>('0' + minutes % 60 / 10),
                          static_cast<char>('0' + minutes % 10)};
    std::memcpy(p, zone, sizeof zone);
    p += sizeof zone;
  }
  *p++ = '"';
  out.append(buf, p - buf);
  return true;
}

bool Decoder::numbersAsSent(int c) const {
  switch (columns_[c].type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kFloat8:
      return true;
    default:
      return deliversText(c);
  }
}

Error Decoder::appendText(int r, int c, std::string& out) {
  const std::string_view s = rows_.text(r, c);
  if (s.empty() && rows_.isNull(r, c)) {
    out += "<nil>";
    return {};
  }
  switch (columns_[c].type) {
    case kBool:
      out += !s.empty() && s[0] == 't' ? std::string_view("true") : std::string_view("false");
      return {};
    case kInt2:
    case kInt4:
    case kInt8:
      if (!isPlainInteger(s)) break;
      out += s;
      return {};
    case kBytea:
      return decodeBytea(s, out);
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      if (appendUsualTimeText(columns_[c].type, s, zone_, out)) return {};
      break;
    case kFloat4:
    case kFloat8:
    case kTime:
    case kTimetz:
      break;
    default:
      out += s;
      return {};
  }
  Value v;
  if (Error e = decodeInto(columns_[c].type, s, zone_, bytesAsText_, v)) return e;
  text::appendValue(out, v);
  return {};
}

bool Decoder::deliversText(int c) const {
  switch (columns_[c].type) {
    case kBool:
    case kBytea:
    case kInt8:
    case kInt2:
    case kInt4:
    case kFloat4:
    case kFloat8:
    case kDate:
    case kTime:
    case kTimestamp:
    case kTimestamptz:
    case kTimetz:
      return false;
    default:
      return true;
  }
}

Error Decoder::decode(int r, int c, Value& out) {
  // Only an empty text can be SQL NULL.
  const std::string_view s = rows_.text(r, c);
  if (s.empty() && rows_.isNull(r, c)) {
    out = text::Null{};
    return {};
  }
  Column& col = columns_[c];
  if (!isTimeType(col.type)) return decodeInto(col.type, s, zone_, bytesAsText_, out);
  if (col.haveLast && s == col.lastText) {
    out = col.last;
    return {};
  }
  Error e = decodeInto(col.type, s, zone_, bytesAsText_, out);
  if (const Time* t = std::get_if<Time>(&out); t != nullptr && !e) {
    col.last = *t;
    col.lastText = s;
    col.haveLast = true;
  }
  return e;
}

}  // namespace merovane::pg
