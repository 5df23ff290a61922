#pragma once
// The recurring daylight-saving rule of a time zone, as the footer of a compiled zone file
// (TZif version 2 or later) gives it in the form of the TZ variable, for example
// "CET-1CEST,M3.5.0,M10.5.0/3". A zone file lists its transitions up to some year (2037 in
// Debian's files); instants from the last listed transition on follow this rule. The time-zone
// library keeps the last listed offset there instead, so the decoder of timestamptz values
// asks the rule.
//
// Decoders take (pointer, limit) and report truncated or malformed input as an error. The
// rule is applied as the C library applies it (zdump prints the same): the year of an instant
// is its UTC year, and that year's two changes decide whether daylight-saving time is on.
//
// Pure functions, except zoneFileTail, which reads zone files once and keeps them; all are
// safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace merovane::pg::zonerule {

// The day and time of one change.
struct ChangeDate {
  enum class Kind : std::uint8_t {
    kJulian,        // "Jn": day n of 1 to 365, February 29 never counted
    kDayOfYear,     // "n": day n of 0 to 365, February 29 counted
    kMonthWeekDay,  // "Mm.w.d": weekday d (0 Sunday) of week w (1 to 5, 5 the last) of month m
  };
  Kind kind = Kind::kMonthWeekDay;
  int month = 0, week = 0, day = 0;  // day: the weekday, or the day number of the other kinds
  std::int32_t time = 7200;          // seconds after local midnight, -167 to 167 hours
  friend bool operator==(const ChangeDate&, const ChangeDate&) = default;
};

struct Rule {
  std::string stdName;
  std::int32_t stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  std::string dstName;
  std::int32_t dstOffset = 0;  // seconds east of UTC
  // Daylight-saving time begins at start, given in local standard time, and ends at end,
  // given in local daylight-saving time.
  ChangeDate start, end;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Reads a rule in the TZ form: a name of three or more letters, or of letters, digits, '+' and
// '-' in angle brackets; the offset west of UTC as [+-]hh[:mm[:ss]]; then, optionally, the
// daylight-saving name, its offset (one hour east of standard time when left out) and, required
// with it, ",start[/time],end[/time]". Times take -167 to 167 hours. Anything after the rule is
// an error.
Result<Rule> parseRule(const char* p, const char* limit);

// What a rule says about one instant: the offset and abbreviation, and the span of instants
// [begin, end) around it in which both stay so.
struct LocalTime {
  std::int32_t offset = 0;
  std::string_view abbrev;  // into the rule
  bool dst = false;
  std::int64_t begin = 0, end = 0;
};
LocalTime localTime(const Rule& r, std::int64_t t);

// The end of a compiled zone file: the instant of its last transition and the rule that
// holds from then on.
struct ZoneFileTail {
  std::int64_t lastTransition = 0;  // seconds since the epoch
  Rule rule;
};

// Reads the tail of a TZif file. An error for a file that is cut short or breaks the format,
// and for one that has no rule to apply: version 1, an empty footer, no transitions, or leap
// seconds (whose times the rule does not count in).
Result<ZoneFileTail> parseZoneFileTail(const char* p, const char* limit);

// The tail of the zone file of a zone name that the time-zone library knows, read from the
// system's zone folder on first use and kept; null when there is none to apply.
const ZoneFileTail* zoneFileTail(const std::string& zoneName);

}  // namespace merovane::pg::zonerule
