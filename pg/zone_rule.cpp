/*
 * Finds the rule a compiled zone file gives for instants after its last listed transition, and
 * applies that rule to an instant. zoneFileTail reads each zone's file once. parseZoneFileTail
 * walks the TZif headers and data blocks to reach the footer line and the last 64-bit transition
 * time. parseRule reads the footer with the small Reader cursor. localTime then places an instant
 * in its year's standard or daylight span, giving the offset, the abbreviation and the span's
 * bounds clipped to that year. One mutex guards the parsed tails for all threads, and they stay
 * until the process ends.
 */
#include "pg/zone_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "common/ascii.h"
#include "common/mutex.h"
#include "text/quote.h"
#include "text/value.h"

namespace merovane::pg::zonerule {

namespace {

// The system's compiled zone files, where the time-zone library reads them too.
constexpr const char* kZoneDir = "/usr/share/zoneinfo";
// Far more than any zone file holds.
constexpr std::size_t kMaxZoneFile = std::size_t{1} << 20;

// A cursor over [begin, limit); begin is kept so fail can quote the whole rule and give the byte
// position of p.
struct Reader {
  const char* begin;
  const char* p;
  const char* limit;

  bool more() const { return p < limit; }
  bool eat(char c) {
    if (p < limit && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool atDigit() const { return p < limit && ascii::IsDigit(*p); }
  // One to maxDigits decimal digits, not followed by another.
  bool number(int maxDigits, int& out) {
    int v = 0, n = 0;
    while (atDigit()) {
      // Fails as soon as a digit beyond maxDigits appears, so with maxDigits 2 the text "123" is
      // rejected rather than read as 12; callers give up the whole parse on false, so the consumed
      // digits do not matter.
      if (++n > maxDigits) return false;
      v = v * 10 + (*p++ - '0');
    }
    out = v;
    // With no digits out becomes 0 but the result is false.
    return n > 0;
  }
  Error fail(std::string_view what) const {
    return Error::Corruption("time zone rule " +
                             text::quote(std::string_view(begin, static_cast<std::size_t>(limit - begin))) +
                             ": " + std::string(what) + " at byte " + std::to_string(p - begin));
  }
};

// An abbreviation: three or more letters, or three or more letters, digits, '+' and '-' in
// angle brackets.
bool readName(Reader& r, std::string& out) {
  // The bracketed form allows digits and signs, as in "<-03>"; the three-character minimum counts
  // only what lies inside the brackets.
  if (r.eat('<')) {
    const char* s = r.p;
    while (r.more() && (ascii::IsAlpha(*r.p) || ascii::IsDigit(*r.p) || *r.p == '+' || *r.p == '-')) ++r.p;
    const char* e = r.p;
    if (e - s < 3 || !r.eat('>')) return false;
    out.assign(s, e);
    return true;
  }
  const char* s = r.p;
  while (r.more() && ascii::IsAlpha(*r.p)) ++r.p;
  if (r.p - s < 3) return false;
  out.assign(s, r.p);
  return true;
}

// [+-]hh[:mm[:ss]] with hh up to maxHours, in seconds.
bool readDuration(Reader& r, int maxHours, std::int32_t& out) {
  int sign = 1;
  if (r.eat('-')) {
    sign = -1;
  } else {
    r.eat('+');
  }
  int h = 0, m = 0, s = 0;
  // Three digits are allowed only when maxHours reaches 100, which is the case for change times
  // (167) but not for offsets (24).
  if (!r.number(maxHours >= 100 ? 3 : 2, h) || h > maxHours) return false;
  if (r.eat(':')) {
    if (!r.number(2, m) || m > 59) return false;
    // Seconds may only follow minutes.
    if (r.eat(':') && (!r.number(2, s) || s > 59)) return false;
  }
  // For example "-3:30" gives -(3*3600 + 30*60) = -12600.
  out = sign * (h * 3600 + m * 60 + s);
  return true;
}

bool readChangeDate(Reader& r, ChangeDate& d) {
  if (r.eat('J')) {
    d.kind = ChangeDate::Kind::kJulian;
    if (!r.number(3, d.day) || d.day < 1 || d.day > 365) return false;
  } else if (r.eat('M')) {
    d.kind = ChangeDate::Kind::kMonthWeekDay;
    if (!r.number(2, d.month) || d.month < 1 || d.month > 12 || !r.eat('.')) return false;
    if (!r.number(1, d.week) || d.week < 1 || d.week > 5 || !r.eat('.')) return false;
    if (!r.number(1, d.day) || d.day > 6) return false;
  } else {
    d.kind = ChangeDate::Kind::kDayOfYear;
    if (!r.number(3, d.day) || d.day > 365) return false;
  }
  // A change happens at 02:00 local time unless a time is given.
  d.time = 7200;
  if (r.eat('/') && !readDuration(r, 167, d.time)) return false;
  return true;
}

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A remainder that is never negative for positive b: floorMod(-3, 7) is 4.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  const std::int64_t m = a % b;
  return m < 0 ? m + b : m;
}

// The instant of a change in year, whose time is given in local time at offset.
std::int64_t changeInstant(const ChangeDate& d, std::int64_t year, std::int32_t offset) {
  std::int64_t day = text::daysFromCivil(year, 1, 1);
  switch (d.kind) {
    case ChangeDate::Kind::kJulian:
      // Jn skips February 29, so J60 is March 1 in every year. In 2024 it adds 59 + 1 = 60 days to
      // January 1, which lands on March 1.
      day += d.day - 1 + (d.day >= 60 && leapYear(year) ? 1 : 0);
      break;
    case ChangeDate::Kind::kDayOfYear:
      day += d.day;
      break;
    case ChangeDate::Kind::kMonthWeekDay: {
      static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const int length = kMonthDays[d.month - 1] + (d.month == 2 && leapYear(year) ? 1 : 0);
      day = text::daysFromCivil(year, d.month, 1);
      // Day 0 gives 4, so this numbering makes Sunday 0, matching the rule's weekday field.
      const std::int64_t firstWeekday = floorMod(day + 4, 7);  // 1970-01-01 was a Thursday
      std::int64_t k = floorMod(d.day - firstWeekday, 7);       // the first such weekday
      // Whole weeks are added only while the month still holds them, so week 5 means the last such
      // weekday. In a 30-day month with k at 23, the sum 23 + 7 = 30 is not below 30, so the
      // result stays on the 24th.
      for (int w = 1; w < d.week && k + 7 < length; ++w) k += 7;
      day += k;
      break;
    }
  }
  // The change is given in local time, so the offset is subtracted to get UTC. The start uses the
  // standard offset and the end uses the daylight offset, as the callers in localTime pass them.
  return day * 86400 + d.time - offset;
}

// TZif stores its integers big-endian.
std::uint32_t load32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The version byte sits at byte 4 of the 44-byte header, and the six array counts at bytes 20 to
// 43.
struct TzifHeader {
  char version = 0;
  std::uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

constexpr std::size_t kHeaderSize = 44;

bool readHeader(const char* p, const char* limit, TzifHeader& h) {
  if (limit - p < static_cast<std::ptrdiff_t>(kHeaderSize) || std::string_view(p, 4) != "TZif") return false;
  h.version = p[4];
  h.isutcnt = load32(p + 20);
  h.isstdcnt = load32(p + 24);
  h.leapcnt = load32(p + 28);
  h.timecnt = load32(p + 32);
  h.typecnt = load32(p + 36);
  h.charcnt = load32(p + 40);
  return true;
}

// The size of a data block whose transition times and leap-second times take timeSize bytes.
std::uint64_t blockSize(const TzifHeader& h, std::uint64_t timeSize) {
  // The data arrays in order are: transition times, one type index byte each, 6-byte local time
  // types, abbreviation bytes, leap records (a time plus a 4-byte correction), then one indicator
  // byte per standard/wall and per UT/local entry.
  return h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeSize + 4) +
         h.isstdcnt + h.isutcnt;
}

// Retries reads interrupted by EINTR, gives up once more than kMaxZoneFile bytes have arrived, and
// closes the descriptor on every path after a successful open.
Result<std::string> readWholeFile(const std::string& path) {
  Result<std::string> r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Error::IOError("open " + path + ": " + std::strerror(errno));
    return r;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = Error::IOError("read " + path + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<std::size_t>(n));
    if (r.value.size() > kMaxZoneFile) {
      r.err = Error::Corruption(path + ": larger than a zone file");
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

// Reads the POSIX TZ form, whose offsets count hours west of Greenwich and are therefore negated.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives stdOffset 3600, dstOffset 7200 (one hour ahead by default), a
// start on March's last Sunday at 02:00 and an end on October's last Sunday at 03:00.
Result<Rule> parseRule(const char* p, const char* limit) {
  Reader r{p, p, limit};
  auto fail = [&](std::string_view what) { return Result<Rule>{Rule{}, r.fail(what)}; };
  Rule rule;
  std::int32_t west = 0;
  if (!readName(r, rule.stdName)) return fail("expected the standard time's abbreviation");
  if (!readDuration(r, 24, west)) return fail("expected the standard time's offset");
  rule.stdOffset = -west;
  // A rule with only a standard time.
  if (!r.more()) return {std::move(rule), {}};

  if (!readName(r, rule.dstName)) return fail("expected the daylight-saving time's abbreviation");
  rule.hasDst = true;
  rule.dstOffset = rule.stdOffset + 3600;
  // Anything other than ',' after the daylight abbreviation must be its own offset.
  if (r.more() && *r.p != ',') {
    if (!readDuration(r, 24, west)) return fail("expected the daylight-saving time's offset");
    rule.dstOffset = -west;
  }
  if (!r.eat(',')) return fail("expected the daylight-saving time's start");
  if (!readChangeDate(r, rule.start)) return fail("malformed start of daylight-saving time");
  if (!r.eat(',')) return fail("expected the daylight-saving time's end");
  if (!readChangeDate(r, rule.end)) return fail("malformed end of daylight-saving time");
  if (r.more()) return fail("unexpected text after the rule");
  return {std::move(rule), {}};
}

LocalTime localTime(const Rule& r, std::int64_t t) {
  LocalTime lt;
  // Without daylight time one span covers every instant.
  if (!r.hasDst) {
    lt.offset = r.stdOffset;
    lt.abbrev = r.stdName;
    lt.begin = std::numeric_limits<std::int64_t>::min();
    lt.end = std::numeric_limits<std::int64_t>::max();
    return lt;
  }
  // The year's two changes decide, whichever comes first in it.
  const std::int64_t year = text::civil(text::Time{t, 0, 0, nullptr}).year;
  const std::int64_t yearBegin = text::daysFromCivil(year, 1, 1) * 86400;
  const std::int64_t yearEnd = text::daysFromCivil(year + 1, 1, 1) * 86400;
  const std::int64_t start = changeInstant(r.start, year, r.stdOffset);
  const std::int64_t end = changeInstant(r.end, year, r.dstOffset);
  if (start > end) {
    // Daylight-saving time over the turn of the year, as in the southern hemisphere.
    if (t < end) {
      lt = {0, {}, true, yearBegin, end};
    } else if (t < start) {
      lt = {0, {}, false, end, start};
    } else {
      lt = {0, {}, true, start, yearEnd};
    }
  } else if (t < start) {
    lt = {0, {}, false, yearBegin, start};
  } else if (t < end) {
    lt = {0, {}, true, start, end};
  } else {
    lt = {0, {}, false, end, yearEnd};
  }
  // Spans stop at the edges of the UTC year even when daylight time runs across the new year, so
  // an instant at yearEnd is evaluated again in the next year.
  lt.begin = std::max(lt.begin, yearBegin);
  lt.end = std::min(lt.end, yearEnd);
  lt.offset = lt.dst ? r.dstOffset : r.stdOffset;
  lt.abbrev = lt.dst ? r.dstName : r.stdName;
  return lt;
}

// Version 1 files have no footer. The 32-bit block is skipped using 4-byte times, and the second
// header's block using 8-byte times, to reach the footer "\nrule\n".
Result<ZoneFileTail> parseZoneFileTail(const char* p, const char* limit) {
  Result<ZoneFileTail> out;
  auto fail = [&](const std::string& what) {
    out.err = Error::Corruption("zone file: " + what);
    return out;
  };
  const std::uint64_t size = static_cast<std::uint64_t>(limit - p);
  TzifHeader first, second;
  if (!readHeader(p, limit, first)) return fail("not a TZif file");
  if (first.version == '\0') return fail("version 1 has no rule");
  const std::uint64_t secondAt = kHeaderSize + blockSize(first, 4);
  if (secondAt > size || !readHeader(p + secondAt, limit, second)) return fail("cut short in the first data block");
  const std::uint64_t dataAt = secondAt + kHeaderSize;
  const std::uint64_t footerAt = dataAt + blockSize(second, 8);
  // footerAt < size makes p[footerAt] readable.
  if (footerAt >= size || p[footerAt] != '\n') return fail("cut short before the footer");
  const char* text = p + footerAt + 1;
  const char* close = std::find(text, limit, '\n');
  if (close == limit) return fail("footer without its closing line feed");
  if (second.leapcnt != 0) return fail("leap seconds");
  if (second.timecnt == 0) return fail("no transitions");
  if (text == close) return fail("no rule in the footer");
  // The 64-bit transition times open the second data block. footerAt lies past the whole block and
  // inside the file, so the last time is inside it too.
  const char* last = p + dataAt + (second.timecnt - 1) * 8;
  out.value.lastTransition =
      static_cast<std::int64_t>((std::uint64_t{load32(last)} << 32) | load32(last + 4));
  auto rule = parseRule(text, close);
  if (rule.err) {
    out.err = rule.err;
    return out;
  }
  out.value.rule = std::move(rule.value);
  return out;
}

// Returns null when the file cannot be read or parsed. Entries are never removed and a
// unique_ptr's target does not move, so returned pointers stay valid.
const ZoneFileTail* zoneFileTail(const std::string& zoneName) {
  static Mutex mu;
  // Kept for the life of the process: a small set, one per zone in use.
  static auto* tails = new std::map<std::string, std::unique_ptr<ZoneFileTail>, std::less<>>;
  MutexLock lock(mu);
  if (auto it = tails->find(zoneName); it != tails->end()) return it->second.get();
  std::unique_ptr<ZoneFileTail> tail;
  // The name comes from the time-zone library's list of the folder; never leave the folder.
  const bool plain = !zoneName.empty() && zoneName.front() != '/' && zoneName.find("..") == std::string::npos;
  if (plain) {
    auto file = readWholeFile(std::string(kZoneDir) + "/" + zoneName);
    if (!file.err) {
      auto parsed = parseZoneFileTail(file.value.data(), file.value.data() + file.value.size());
      if (!parsed.err) tail = std::make_unique<ZoneFileTail>(std::move(parsed.value));
    }
  }
  // A null result is cached too, so a failing file is read only once.
  return tails->emplace(zoneName, std::move(tail)).first->second.get();
}

}  // namespace merovane::pg::zonerule
