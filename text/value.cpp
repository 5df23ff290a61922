#include "text/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/mutex.h"
#include "common/overloaded.h"

namespace merovane::text {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void civilFromDaysGeneral(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The date of a day number. Days from about year -32000 to year 2900000 take a path of 32-bit
// multiplications and shifts (days counted from a March 1st far enough back to be positive,
// years of 365.2425 days and months of 153/5 days scaled to powers of two); the rest the
// general one.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  constexpr int64_t kShiftYears = 82 * 400;
  constexpr int64_t kShiftDays = 719468 + 146097 * 82;
  if (z < -kShiftDays || z > 1000000000 - kShiftDays) {
    civilFromDaysGeneral(z, y, m, d);
    return;
  }
  const uint32_t n = static_cast<uint32_t>(z + kShiftDays);
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t n2 = (n1 % 146097) / 4 * 4 + 3;
  const uint64_t p2 = uint64_t{2939745} * n2;
  const uint32_t yearOfCentury = static_cast<uint32_t>(p2 >> 32);
  const uint32_t dayOfYear = static_cast<uint32_t>(p2) / 2939745 / 4;
  const uint32_t n3 = 2141 * dayOfYear + 197913;
  const uint32_t month = n3 >> 16;
  const uint32_t january = dayOfYear >= 306;  // January and February count to the next year
  y = static_cast<int64_t>(100 * century + yearOfCentury) - kShiftYears + january;
  m = static_cast<int>(january ? month - 12 : month);
  d = static_cast<int>((n3 & 0xFFFF) / 2141 + 1);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of 0 to 99.
inline char* put2(char* p, uint32_t v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// Writes v with at least width digits (zeros in front), after a "-" when negative.
char* putPadded(char* p, int64_t v, int width) {
  if (width == 4 && v >= 0 && v < 10000) {
    p = put2(p, static_cast<uint32_t>(v) / 100);
    return put2(p, static_cast<uint32_t>(v) % 100);
  }
  uint64_t u;
  if (v < 0) {
    *p++ = '-';
    // The magnitude of any int64 fits in uint64.
    u = static_cast<uint64_t>(-(v + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(v);
  }
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, u);
  (void)ec;  // 20 digits hold any uint64
  for (int n = static_cast<int>(end - digits); n < width; ++n) *p++ = '0';
  std::memcpy(p, digits, end - digits);
  return p + (end - digits);
}

// ".5", ".123456789"; nothing for zero.
char* putFraction(char* p, int32_t nsec) {
  if (nsec == 0) return p;
  char digits[24];
  int len;
  const bool usual = nsec > 0 && nsec < 1000000000;
  if (usual) {
    uint32_t v = static_cast<uint32_t>(nsec);
    digits[0] = static_cast<char>('0' + v / 100000000);
    v %= 100000000;
    put2(digits + 1, v / 1000000);
    put2(digits + 3, v / 10000 % 100);
    put2(digits + 5, v / 100 % 100);
    put2(digits + 7, v % 100);
    len = 9;
  } else {
    len = static_cast<int>(putPadded(digits, nsec, 9) - digits);
  }
  int n = len;
  if (usual) {
    // The digits before the trailing zeros, found by division: whole milli- or microseconds
    // first, then at most two more zeros.
    uint32_t v = static_cast<uint32_t>(nsec);
    if (v % 1000000 == 0) {
      v /= 1000000;
      n = 3;
    } else if (v % 1000 == 0) {
      v /= 1000;
      n = 6;
    }
    while (v % 10 == 0) {
      v /= 10;
      --n;
    }
  } else {
    while (n > 0 && digits[n - 1] == '0') --n;
  }
  *p++ = '.';
  std::memcpy(p, digits, n);
  return p + n;
}

// "+0200", "-0330" (with colon "+02:00"): the offset in whole minutes.
char* putNumericZone(char* p, int32_t offset, bool colon) {
  int32_t zone = offset / 60;
  if (zone < 0) {
    *p++ = '-';
    zone = -zone;
  } else {
    *p++ = '+';
  }
  // Offsets are below a day; a larger one still prints all its hours.
  if (zone / 60 < 100) {
    p = put2(p, static_cast<uint32_t>(zone / 60));
  } else {
    p = putPadded(p, zone / 60, 2);
  }
  if (colon) *p++ = ':';
  return put2(p, static_cast<uint32_t>(zone % 60));
}

// "YYYY-MM-DD", the separator, "HH:MM:SS" and the fraction of a second, if any. At most
// 50 bytes.
char* putDateTime(char* p, const Civil& c, char separator) {
  p = putPadded(p, c.year, 4);
  *p++ = '-';
  p = put2(p, static_cast<uint32_t>(c.month));
  *p++ = '-';
  p = put2(p, static_cast<uint32_t>(c.day));
  *p++ = separator;
  p = put2(p, static_cast<uint32_t>(c.hour));
  *p++ = ':';
  p = put2(p, static_cast<uint32_t>(c.minute));
  *p++ = ':';
  p = put2(p, static_cast<uint32_t>(c.second));
  return putFraction(p, c.nsec);
}

// Room for a date and time (50 bytes) and two numeric zones with their separators.
constexpr size_t kTimeBuffer = 80;

void appendBase64(std::string& out, std::string_view s) {
  static constexpr char tbl[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (size_t rest = s.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string_view kindName(const Value& v) {
  return std::visit(Overloaded{
                        [](const Null&) { return std::string_view("null"); },
                        [](bool) { return std::string_view("bool"); },
                        [](int64_t) { return std::string_view("int64"); },
                        [](double) { return std::string_view("float64"); },
                        [](const std::string&) { return std::string_view("string"); },
                        [](const Bytes&) { return std::string_view("[]byte"); },
                        [](const Time&) { return std::string_view("time.Time"); },
                    },
                    v);
}

int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years from about -32000 to 1000000 in unsigned arithmetic, counted from a year far enough
  // back to be positive: divisions by constants without the corrections for negatives.
  if (y > -32000 && y < 1000000 && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
    constexpr uint32_t kShiftYears = 82 * 400;
    const uint32_t yy = static_cast<uint32_t>(y + kShiftYears) - (m <= 2);
    const uint32_t era = yy / 400;
    const uint32_t yoe = yy % 400;
    const uint32_t doy = (153 * static_cast<uint32_t>(m > 2 ? m - 3 : m + 9) + 2) / 5 +
                         static_cast<uint32_t>(d) - 1;
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return int64_t{era} * 146097 + doe - 719468 - int64_t{82} * 146097;
  }
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// Every label handed out so far, by zone name and abbreviation.
struct ZoneLabels {
  Mutex mu;
  std::map<std::pair<std::string, std::string>, ZoneLabel> labels MEROVANE_GUARDED_BY(mu);
};

}  // namespace

// The labels live in a table that is never freed, so that a Time may outlive anything; each
// thread remembers the label it asked for last, which is nearly always the one it asks again.
const ZoneLabel* zoneLabel(std::string_view zone, std::string_view abbrev) {
  if (zone.empty() && abbrev.empty()) return nullptr;
  thread_local const ZoneLabel* last = nullptr;
  if (last != nullptr && last->zone == zone && last->abbrev == abbrev) return last;
  static auto* table = new ZoneLabels;
  MutexLock lock(table->mu);
  auto key = std::make_pair(std::string(zone), std::string(abbrev));
  auto it = table->labels.find(key);
  if (it == table->labels.end()) {
    it = table->labels.emplace(key, ZoneLabel{key.first, key.second}).first;
  }
  last = &it->second;
  return last;
}

Time makeTime(int64_t year, int month, int day, int hour, int minute, int second, int32_t nsec,
              int32_t offset, std::string_view zone, std::string_view abbrev) {
  Time t;
  t.sec = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 +
          second - offset;
  t.nsec = nsec;
  t.offset = offset;
  t.label = zoneLabel(zone, abbrev);
  return t;
}

Civil civil(const Time& t) {
  Civil c;
  const int64_t local = t.sec + t.offset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  civilFromDays(days, c.year, c.month, c.day);
  const auto r = static_cast<uint32_t>(rest);
  c.hour = static_cast<int>(r / 3600);
  c.minute = static_cast<int>(r / 60 % 60);
  c.second = static_cast<int>(r % 60);
  c.nsec = t.nsec;
  return c;
}

namespace {

// appendFloat for every double: the shortest digits that read back as d, placed by their
// exponent.
void appendFloatGeneral(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  const std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  // The mantissa's digits without the point, then the point placed by the exponent.
  std::string_view mant = sci.substr(0, e);
  char text[64];
  char* p = text;
  if (mant[0] == '-') {
    *p++ = '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  int nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (exp >= 0) {
    if (nd <= exp + 1) {
      std::memcpy(p, digits, nd);
      p += nd;
      for (int k = nd; k < exp + 1; ++k) *p++ = '0';
    } else {
      std::memcpy(p, digits, exp + 1);
      p += exp + 1;
      *p++ = '.';
      std::memcpy(p, digits + exp + 1, nd - exp - 1);
      p += nd - exp - 1;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
    std::memcpy(p, digits, nd);
    p += nd;
  }
  out.append(text, p - text);
}

}  // namespace

namespace detail {
void appendFloatGeneralForTest(std::string& out, double d) { appendFloatGeneral(out, d); }
}  // namespace detail

void appendFloat(std::string& out, double d) {
  // A whole number below a million in magnitude prints as the integer it is (-0 keeps its
  // sign, so it goes the general way).
  if (d > -1e6 && d < 1e6 && d == static_cast<double>(static_cast<int32_t>(d)) &&
      !(d == 0 && std::signbit(d))) {
    char buf[12];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(d));
    (void)ec;  // 12 bytes hold any int32
    out.append(buf, end - buf);
    return;
  }
  appendFloatGeneral(out, d);
}

// Any decimal of at most 15 significant digits (DBL_DIG) within the range of normal doubles
// reads as a double whose shortest form that reads back is those digits again: a shorter or
// different one of at most 15 digits would name the same double, which two such decimals
// never do. So the page form follows from the digits and the exponent alone.
bool appendDecimalAsFloat(std::string& out, std::string_view s) {
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  // The significant digits (without leading zeros), and the scientific exponent of the first.
  char digits[16];
  int n = 0;
  int64_t exp10 = 0;
  bool seenNonZero = false;
  const size_t intStart = i;
  while (i < s.size() && ascii::IsDigit(s[i])) {
    if (s[i] != '0' || seenNonZero) {
      if (n == 15) return false;
      if (!seenNonZero) exp10 = -1;
      seenNonZero = true;
      digits[n++] = s[i];
      ++exp10;
    }
    ++i;
  }
  if (i == intStart) return false;
  if (i < s.size() && s[i] == '.') {
    const size_t fracStart = ++i;
    int64_t place = 0;
    while (i < s.size() && ascii::IsDigit(s[i])) {
      --place;
      if (s[i] != '0' || seenNonZero) {
        if (!seenNonZero) exp10 = place;
        seenNonZero = true;
        if (n == 15) {
          // Only zeros may follow the fifteenth digit.
          if (s[i] != '0') return false;
        } else {
          digits[n++] = s[i];
        }
      }
      ++i;
    }
    if (i == fracStart) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    const size_t expStart = i;
    int64_t e = 0;
    while (i < s.size() && ascii::IsDigit(s[i])) {
      if (i - expStart == 4) return false;
      e = e * 10 + (s[i++] - '0');
    }
    if (i == expStart) return false;
    exp10 += expNegative ? -e : e;
  }
  if (i != s.size()) return false;
  while (n > 0 && digits[n - 1] == '0') --n;
  if (n == 0) {
    if (negative) return false;  // negative zero prints its sign
    out += '0';
    return true;
  }
  if (exp10 < -300 || exp10 > 300) return false;
  char text[48];
  char* p = text;
  if (negative) *p++ = '-';
  if (exp10 < -4 || exp10 >= 6) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const auto e = static_cast<uint32_t>(exp10 < 0 ? -exp10 : exp10);
    if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
    p = put2(p, e % 100);
  } else if (exp10 >= 0) {
    const int whole = static_cast<int>(exp10) + 1;
    if (n <= whole) {
      std::memcpy(p, digits, n);
      p += n;
      for (int k = n; k < whole; ++k) *p++ = '0';
    } else {
      std::memcpy(p, digits, whole);
      p += whole;
      *p++ = '.';
      std::memcpy(p, digits + whole, n - whole);
      p += n - whole;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int64_t k = 0; k < -exp10 - 1; ++k) *p++ = '0';
    std::memcpy(p, digits, n);
    p += n;
  }
  out.append(text, p - text);
  return true;
}

std::string formatFloat(double d) {
  std::string out;
  appendFloat(out, d);
  return out;
}

void appendTime(std::string& out, const Time& t) {
  const Civil c = civil(t);
  char buf[kTimeBuffer + 16];
  char* p = putDateTime(buf, c, ' ');
  *p++ = ' ';
  p = putNumericZone(p, t.offset, false);
  *p++ = ' ';
  const std::string_view abbrev = t.abbrev();
  if (abbrev.empty()) {
    p = putNumericZone(p, t.offset, false);
  } else if (abbrev.size() <= 16) {
    std::memcpy(p, abbrev.data(), abbrev.size());
    p += abbrev.size();
  } else {
    out.append(buf, p - buf);
    out += abbrev;
    return;
  }
  out.append(buf, p - buf);
}

std::string formatTimeForTest(const Time& t) {
  std::string out;
  appendTime(out, t);
  return out;
}

void appendValue(std::string& out, const Value& v) {
  std::visit(Overloaded{
                 [&](const Null&) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t i) {
                   char buf[24];
                   auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
                   (void)ec;  // 24 bytes hold any int64
                   out.append(buf, end - buf);
                 },
                 [&](double d) { appendFloat(out, d); },
                 [&](const std::string& s) { out += s; },
                 [&](const Bytes& b) { out += b.data; },
                 [&](const Time& t) { appendTime(out, t); },
             },
             v);
}

std::string formatValue(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  std::string out;
  appendValue(out, v);
  return out;
}

namespace {

// What the page escaping puts in place of a byte it changes.
struct HtmlEscape {
  char text[7];
  uint8_t size;  // 0 for the bytes copied as they are
};

constexpr std::array<HtmlEscape, 256> kHtmlEscapes = [] {
  std::array<HtmlEscape, 256> t{};
  t['&'] = {"&amp;", 5};
  t['<'] = {"&lt;", 4};
  t['>'] = {"&gt;", 4};
  t['"'] = {"&#34;", 5};
  t['\''] = {"&#39;", 5};
  t['+'] = {"&#43;", 5};
  t[0] = {"\xEF\xBF\xBD", 3};
  return t;
}();

// The bytes [run, stop) as they are; pointer and length, which std::string appends directly
// (an iterator pair goes through its general replace).
inline void appendRun(std::string& out, const char* run, const char* stop) {
  out.append(run, static_cast<size_t>(stop - run));
}

inline void appendEscape(std::string& out, char c) {
  const HtmlEscape& e = kHtmlEscapes[static_cast<unsigned char>(c)];
  out.append(e.text, e.size);
}

// Escapes [p, end) byte by byte, copying the runs between escaped bytes whole.
void appendHtmlEscapedBytes(std::string& out, const char* p, const char* end) {
  const char* run = p;
  for (; p != end; ++p) {
    if (kHtmlEscapes[static_cast<unsigned char>(*p)].size == 0) continue;
    appendRun(out, run, p);
    appendEscape(out, *p);
    run = p + 1;
  }
  appendRun(out, run, end);
}

#if defined(__SSE2__)
// One bit per byte of the 16 at p that the page escaping changes.
inline unsigned htmlSpecialMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmpeq_epi8(v, _mm_setzero_si128());
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Calls escape(q) for each byte q in [p, end) that the page escaping changes, in order.
// Looks at 16 bytes at a time where the target has SSE2 (every x86-64), byte by byte
// elsewhere and for short texts.
template <class Escape>
inline void forEachHtmlSpecial(const char* p, const char* const end, Escape escape) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    for (; end - p >= 16; p += 16) {
      for (unsigned mask = htmlSpecialMask(p); mask != 0; mask &= mask - 1) escape(p + __builtin_ctz(mask));
    }
    if (p != end) {
      // The last 16 bytes, without the ones the loop has looked at.
      const char* base = end - 16;
      for (unsigned mask = htmlSpecialMask(base) & (0xFFFFu << (p - base)); mask != 0; mask &= mask - 1) {
        escape(base + __builtin_ctz(mask));
      }
    }
    return;
  }
#endif
  for (; p != end; ++p) {
    if (kHtmlEscapes[static_cast<unsigned char>(*p)].size != 0) escape(p);
  }
}

}  // namespace

namespace detail {
void appendHtmlEscapedScalarForTest(std::string& out, std::string_view s) {
  appendHtmlEscapedBytes(out, s.data(), s.data() + s.size());
}
}  // namespace detail

namespace {

// The pointer forms of appendRun and appendEscape. An escape is written as five bytes, its
// own and the bytes after it: each byte escaped has room for five.
inline char* putRun(char* dst, const char* run, const char* stop) {
  const size_t n = static_cast<size_t>(stop - run);
  if (n != 0) std::memcpy(dst, run, n);  // run may be null for an empty text
  return dst + n;
}

inline char* putEscape(char* dst, char c) {
  const HtmlEscape& e = kHtmlEscapes[static_cast<unsigned char>(c)];
  std::memcpy(dst, e.text, 5);
  return dst + e.size;
}

}  // namespace

char* writeHtmlEscaped(char* dst, std::string_view s) {
  const char* run = s.data();
  forEachHtmlSpecial(s.data(), s.data() + s.size(), [&](const char* q) {
    dst = putEscape(putRun(dst, run, q), *q);
    run = q + 1;
  });
  return putRun(dst, run, s.data() + s.size());
}

// The runs between escaped bytes are copied whole, since page values are mostly plain text.
void appendHtmlEscaped(std::string& out, std::string_view s) {
  const char* run = s.data();
  forEachHtmlSpecial(s.data(), s.data() + s.size(), [&](const char* q) {
    appendRun(out, run, q);
    appendEscape(out, *q);
    run = q + 1;
  });
  appendRun(out, run, s.data() + s.size());
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

std::string htmlValue(const Value& v) { return htmlEscape(formatValue(v)); }

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += ascii::kLowerHex[b >> 4];
            out += ascii::kLowerHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {

Error yearOutOfRange() {
  return Error(
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
      "range [0,9999]");
}

// The RFC 3339 form of a time whose civil date c lies within years 0 to 9999.
void appendRfc3339(std::string& out, const Time& t, const Civil& c) {
  char buf[kTimeBuffer];
  char* p = putDateTime(buf, c, 'T');
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    p = putNumericZone(p, t.offset, true);
  }
  out.append(buf, p - buf);
}

}  // namespace

Result<std::string> formatRfc3339ForTest(const Time& t) {
  const Civil c = civil(t);
  if (c.year < 0 || c.year > 9999) return {{}, yearOutOfRange()};
  std::string out;
  appendRfc3339(out, t, c);
  return {std::move(out), {}};
}

Error appendJsonValue(std::string& out, const Value& v) {
  return std::visit(Overloaded{
                        [&](const Null&) {
                          out += "null";
                          return Error();
                        },
                        [&](bool b) {
                          out += b ? "true" : "false";
                          return Error();
                        },
                        [&](int64_t i) {
                          char buf[24];
                          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
                          (void)ec;  // 24 bytes hold any int64
                          out.append(buf, end - buf);
                          return Error();
                        },
                        [&](double d) {
                          if (std::isnan(d) || std::isinf(d))
                            return Error("json: unsupported value: " + formatFloat(d));
                          appendFloat(out, d);
                          return Error();
                        },
                        [&](const std::string& s) {
                          appendJsonString(out, s);
                          return Error();
                        },
                        [&](const Bytes& b) {
                          out += '"';
                          appendBase64(out, b.data);
                          out += '"';
                          return Error();
                        },
                        [&](const Time& t) {
                          const Civil c = civil(t);
                          if (c.year < 0 || c.year > 9999) return yearOutOfRange();
                          out += '"';
                          appendRfc3339(out, t, c);
                          out += '"';
                          return Error();
                        },
                    },
                    v);
}

std::string jsonErrorComment(const Error& err) {
  std::string msg = err.message();
  for (size_t p = msg.find("*/"); p != std::string::npos; p = msg.find("*/", p + 3)) {
    msg.replace(p, 2, "* /");
  }
  return " /* " + msg + " */null ";
}

}  // namespace merovane::text
