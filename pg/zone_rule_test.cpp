// The rule at the end of compiled zone files, and timestamptz values placed in named zones,
// checked against the system's own zone files and what zdump (libc-bin) says about them.
#include "pg/zone_rule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>

#include "pg/values.h"
#include "text/value.h"

namespace merovane::pg::zonerule {
namespace {

using Kind = ChangeDate::Kind;

Result<Rule> parse(std::string_view s) { return parseRule(s.data(), s.data() + s.size()); }

ChangeDate mwd(int month, int week, int day, std::int32_t time = 7200) {
  return ChangeDate{Kind::kMonthWeekDay, month, week, day, time};
}

TEST(ZoneRule, ParsesRules) {
  const std::int32_t h = 3600;
  struct Case {
    std::string text;
    Rule want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {"CET", h, true, "CEST", 2 * h, mwd(3, 5, 0), mwd(10, 5, 0, 3 * h)}},
      {"EST5EDT,M3.2.0,M11.1.0", {"EST", -5 * h, true, "EDT", -4 * h, mwd(3, 2, 0), mwd(11, 1, 0)}},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", {"AEST", 10 * h, true, "AEDT", 11 * h, mwd(10, 1, 0), mwd(4, 1, 0, 3 * h)}},
      // Standard time in summer, and a daylight-saving time one hour behind it.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", {"IST", h, true, "GMT", 0, mwd(10, 5, 0), mwd(3, 5, 0, h)}},
      {"<-03>3", {"-03", -3 * h, false, "", 0, {}, {}}},
      {"<+0330>-3:30", {"+0330", 3 * h + 1800, false, "", 0, {}, {}}},
      {"JST-9", {"JST", 9 * h, false, "", 0, {}, {}}},
      {"UTC0", {"UTC", 0, false, "", 0, {}, {}}},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
       {"+1245", 12 * h + 2700, true, "+1345", 13 * h + 2700, mwd(9, 5, 0, 2 * h + 2700), mwd(4, 1, 0, 3 * h + 2700)}},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {"-02", -2 * h, true, "-01", -h, mwd(3, 5, 0, -h), mwd(10, 5, 0, 0)}},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", {"-04", -4 * h, true, "-03", -3 * h, mwd(9, 1, 6, 24 * h), mwd(4, 1, 6, 24 * h)}},
      {"EET-2EEST,M3.4.4/50,M10.4.4/50", {"EET", 2 * h, true, "EEST", 3 * h, mwd(3, 4, 4, 50 * h), mwd(10, 4, 4, 50 * h)}},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
       {"+1030", 10 * h + 1800, true, "+11", 11 * h, mwd(10, 1, 0), mwd(4, 1, 0)}},
      {"NST3:30NDT,M3.2.0,M11.1.0", {"NST", -3 * h - 1800, true, "NDT", -2 * h - 1800, mwd(3, 2, 0), mwd(11, 1, 0)}},
      {"XXX+0:00:01", {"XXX", -1, false, "", 0, {}, {}}},
      // Day numbers, with and without February 29, and times up to 167 hours either way.
      {"EST5EDT,0/0,J365/25",
       {"EST", -5 * h, true, "EDT", -4 * h, {Kind::kDayOfYear, 0, 0, 0, 0}, {Kind::kJulian, 0, 0, 365, 25 * h}}},
      {"AAA3BBB,J60/-167,365/+167:59:59",
       {"AAA", -3 * h, true, "BBB", -2 * h, {Kind::kJulian, 0, 0, 60, -167 * h},
        {Kind::kDayOfYear, 0, 0, 365, 167 * h + 3599}}},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

TEST(ZoneRule, MalformedRulesAreErrors) {
  const char* cases[] = {
      "",
      "C",
      "CE-1",
      "CET",
      "CET-",
      "CET+",
      "CET-25",
      "CET-1:60",
      "CET-1:00:60",
      "CET-1:",
      "CET-123",
      "CET-99999999999999999999",
      "<CE>-1",
      "<CET-1",
      "<C*T>-1",
      "C1T-1",
      "CET-1C",
      "CET-1CEST",
      "CET-1CEST,",
      "CET-1CEST,M3.5.0",
      "CET-1CEST,M3.5.0,",
      "CET-1CEST,M3.5.0,M10.5.0/",
      "CET-1CEST,M3.5.0,M10.5.0/168",
      "CET-1CEST,M3.5.0,M10.5.0/3x",
      "CET-1CEST,M3.5.0,M10.5.0,",
      "CET-1CEST,M13.5.0,M10.5.0",
      "CET-1CEST,M0.5.0,M10.5.0",
      "CET-1CEST,M3.6.0,M10.5.0",
      "CET-1CEST,M3.0.0,M10.5.0",
      "CET-1CEST,M3.5.7,M10.5.0",
      "CET-1CEST,M3.5,M10.5.0",
      "CET-1CEST,M3..0,M10.5.0",
      "CET-1CEST,J0,J365",
      "CET-1CEST,J366,J365",
      "CET-1CEST,366,0",
      "CET-1CEST,1000,0",
      "CET-1CEST-25,M3.5.0,M10.5.0",
      "CET-1CEST;M3.5.0,M10.5.0",
      "CET-1 ",
      "CET-1\n",
  };
  for (const char* c : cases) {
    auto r = parse(c);
    EXPECT_TRUE(r.err) << "\"" << c << "\" parsed";
    EXPECT_EQ(r.err.kind(), ErrorKind::kCorruption) << c;
    EXPECT_EQ(r.value, Rule{}) << c;
  }
  // Every cut of a good rule reads as that text alone would, whatever follows the limit in
  // memory: the decoder never looks past it.
  for (std::string good : {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "EST5EDT,0/0,J365/25"}) {
    const std::string buffer = good + "0,M1.1.1";
    for (std::size_t n = 0; n <= good.size(); ++n) {
      auto r = parseRule(buffer.data(), buffer.data() + n);
      auto alone = parse(good.substr(0, n));
      EXPECT_EQ(r.err.message(), alone.err.message()) << good.substr(0, n);
      EXPECT_EQ(r.value, alone.value) << good.substr(0, n);
    }
  }
  EXPECT_FALSE(parse("<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0").err);
  EXPECT_TRUE(parse("<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/").err);
}

// Rules applied to instants, at and around their changes, with the spans they report.
TEST(ZoneRule, LocalTimeAndSpans) {
  auto at = [](int y, int mo, int d, int hh, int mm, int ss) {
    return text::daysFromCivil(y, mo, d) * 86400 + hh * 3600 + mm * 60 + ss;
  };
  struct Case {
    std::string rule;
    std::int64_t t;
    std::int32_t offset;
    std::string abbrev;
    std::int64_t begin, end;
  } cases[] = {
      // 2050: last Sunday of March is the 27th, of October the 30th.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2050, 7, 1, 10, 0, 0), 7200, "CEST", at(2050, 3, 27, 1, 0, 0),
       at(2050, 10, 30, 1, 0, 0)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2050, 3, 27, 0, 59, 59), 3600, "CET", at(2050, 1, 1, 0, 0, 0),
       at(2050, 3, 27, 1, 0, 0)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2050, 12, 31, 23, 0, 0), 3600, "CET", at(2050, 10, 30, 1, 0, 0),
       at(2051, 1, 1, 0, 0, 0)},
      // Southern hemisphere: daylight-saving time over the turn of the year. 2040: first Sunday
      // of April is the 1st, of October the 7th.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2040, 1, 15, 0, 0, 0), 39600, "AEDT", at(2040, 1, 1, 0, 0, 0),
       at(2040, 3, 31, 16, 0, 0)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2040, 7, 1, 0, 0, 0), 36000, "AEST", at(2040, 3, 31, 16, 0, 0),
       at(2040, 10, 6, 16, 0, 0)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2040, 10, 6, 16, 0, 0), 39600, "AEDT", at(2040, 10, 6, 16, 0, 0),
       at(2041, 1, 1, 0, 0, 0)},
      // A fifth week that the month does not have is its last: February 2041 has four Sundays.
      {"AAA0BBB,M2.5.0/0,M11.1.0/0", at(2041, 2, 24, 0, 0, 0), 3600, "BBB", at(2041, 2, 24, 0, 0, 0),
       at(2041, 11, 2, 23, 0, 0)},
      // J60 is March 1 also in leap years; day 59 counted from 0 is February 29 in 2040 and
      // March 1 in 2041.
      {"AAA0BBB,J60/0,J61/0", at(2040, 3, 1, 12, 0, 0), 3600, "BBB", at(2040, 3, 1, 0, 0, 0),
       at(2040, 3, 1, 23, 0, 0)},
      {"AAA0BBB,59/0,60/0", at(2040, 2, 29, 12, 0, 0), 3600, "BBB", at(2040, 2, 29, 0, 0, 0),
       at(2040, 2, 29, 23, 0, 0)},
      {"AAA0BBB,59/0,60/0", at(2040, 3, 1, 12, 0, 0), 0, "AAA", at(2040, 2, 29, 23, 0, 0),
       at(2041, 1, 1, 0, 0, 0)},
      {"AAA0BBB,59/0,60/0", at(2041, 3, 1, 12, 0, 0), 3600, "BBB", at(2041, 3, 1, 0, 0, 0),
       at(2041, 3, 1, 23, 0, 0)},
      {"<-03>3", at(2090, 1, 1, 0, 0, 0), -10800, "-03", INT64_MIN, INT64_MAX},
  };
  for (const Case& c : cases) {
    auto r = parse(c.rule);
    ASSERT_FALSE(r.err) << r.err.message();
    LocalTime lt = localTime(r.value, c.t);
    EXPECT_EQ(lt.offset, c.offset) << c.rule << " at " << c.t;
    EXPECT_EQ(lt.abbrev, c.abbrev) << c.rule << " at " << c.t;
    EXPECT_EQ(lt.begin, c.begin) << c.rule << " at " << c.t;
    EXPECT_EQ(lt.end, c.end) << c.rule << " at " << c.t;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The footer as the zone file ends: the text between its last two line feeds.
std::string footerOf(const std::string& bytes) {
  const std::size_t close = bytes.size() - 1;
  const std::size_t open = bytes.rfind('\n', close - 1);
  return bytes.substr(open + 1, close - open - 1);
}

TEST(ZoneRule, ZoneFileTails) {
  for (const char* zone : {"Europe/Amsterdam", "America/New_York", "Australia/Sydney", "America/Sao_Paulo"}) {
    const std::string bytes = readFile(std::string("/usr/share/zoneinfo/") + zone);
    ASSERT_FALSE(bytes.empty()) << zone;
    auto tail = parseZoneFileTail(bytes.data(), bytes.data() + bytes.size());
    ASSERT_FALSE(tail.err) << zone << ": " << tail.err.message();
    EXPECT_EQ(tail.value.rule, parse(footerOf(bytes)).value) << zone;
    // The time-zone library's last span begins at that transition (or, where the file lists a
    // last transition that changes nothing, before it) and runs on for ever.
    const auto info = date::locate_zone(zone)->get_info(date::sys_seconds{std::chrono::seconds{4102444800}});
    if (tail.value.rule.hasDst) {
      EXPECT_EQ(tail.value.lastTransition, info.begin.time_since_epoch().count()) << zone;
    } else {
      EXPECT_LE(info.begin.time_since_epoch().count(), tail.value.lastTransition) << zone;
    }
    EXPECT_EQ(zoneFileTail(zone), zoneFileTail(zone));
    ASSERT_NE(zoneFileTail(zone), nullptr) << zone;
    EXPECT_EQ(zoneFileTail(zone)->lastTransition, tail.value.lastTransition) << zone;

    // Cut anywhere, the file is an error; so it is with the footer's closing line feed gone.
    for (std::size_t n = 0; n < bytes.size(); n += (n < 200 ? 1 : 7)) {
      auto cut = parseZoneFileTail(bytes.data(), bytes.data() + n);
      EXPECT_TRUE(cut.err) << zone << " cut at " << n;
    }
    auto unclosed = parseZoneFileTail(bytes.data(), bytes.data() + bytes.size() - 1);
    EXPECT_TRUE(unclosed.err);
    // Counts that point past the end.
    std::string big = bytes;
    big[32] = '\x7f';  // the first header's transition count
    EXPECT_TRUE(parseZoneFileTail(big.data(), big.data() + big.size()).err) << zone;
    std::string v1 = bytes;
    v1[4] = '\0';
    EXPECT_EQ(parseZoneFileTail(v1.data(), v1.data() + v1.size()).err.message(), "zone file: version 1 has no rule");
  }
  // Files with leap seconds count their times differently: no rule from them.
  const std::string right = readFile("/usr/share/zoneinfo/right/Europe/Amsterdam");
  ASSERT_FALSE(right.empty());
  EXPECT_EQ(parseZoneFileTail(right.data(), right.data() + right.size()).err.message(), "zone file: leap seconds");
  // Zones without transitions have no rule to apply after them.
  EXPECT_EQ(zoneFileTail("Etc/UTC"), nullptr);
  EXPECT_EQ(zoneFileTail("No/Such_Zone"), nullptr);
  EXPECT_EQ(zoneFileTail("../../etc/passwd"), nullptr);
  const char* notTzif = "TZif";
  EXPECT_TRUE(parseZoneFileTail(notTzif, notTzif + 4).err);
}

// One line of `zdump -v`: from this instant on, the zone has this offset and abbreviation.
struct ZdumpLine {
  std::int64_t t;
  std::int32_t gmtoff;
  std::string abbrev;
};

int monthOf(const std::string& name) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (name == months[i]) return i + 1;
  return 0;
}

// Runs zdump -v over the years 1900 to 2100 and reads its lines, in time order.
std::vector<ZdumpLine> zdump(const std::string& zone) {
  std::vector<ZdumpLine> out;
  const std::string cmd = "zdump -v -c 1900,2101 '" + zone + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    // "Europe/Amsterdam  Sun Mar 26 00:59:59 2051 UT = Sun Mar 26 01:59:59 2051 CET isdst=0 gmtoff=3600"
    std::istringstream in(buf);
    std::string name, dow, mon, clock, ut, eq, dow2, mon2, clock2, abbrev, isdst, gmtoff;
    int day = 0, day2 = 0;
    std::int64_t year = 0, year2 = 0;
    if (!(in >> name >> dow >> mon >> day >> clock >> year >> ut >> eq >> dow2 >> mon2 >> day2 >> clock2 >> year2 >>
          abbrev >> isdst >> gmtoff) ||
        ut != "UT" || gmtoff.rfind("gmtoff=", 0) != 0) {
      continue;  // the lines for the ends of time say "= NULL"
    }
    int hh = 0, mm = 0, ss = 0;
    std::sscanf(clock.c_str(), "%d:%d:%d", &hh, &mm, &ss);
    ZdumpLine l;
    l.t = text::daysFromCivil(year, monthOf(mon), day) * 86400 + hh * 3600 + mm * 60 + ss;
    l.gmtoff = std::stoi(gmtoff.substr(7));
    l.abbrev = abbrev;
    out.push_back(l);
  }
  ::pclose(f);
  std::stable_sort(out.begin(), out.end(), [](const ZdumpLine& a, const ZdumpLine& b) { return a.t < b.t; });
  return out;
}

// The text the server sends for instant t at offset: "YYYY-MM-DD HH:MM:SS+HH[:MM[:SS]]".
std::string timestamptzText(std::int64_t t, std::int32_t offset) {
  const text::Civil c = text::civil(text::Time{t, 0, offset, nullptr});
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string s = buf;
  const std::int32_t a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02d", offset < 0 ? '-' : '+', a / 3600);
  s += buf;
  if (a % 3600 != 0) {
    std::snprintf(buf, sizeof buf, ":%02d", a % 3600 / 60);
    s += buf;
    if (a % 60 != 0) {
      std::snprintf(buf, sizeof buf, ":%02d", a % 60);
      s += buf;
    }
  }
  return s;
}

// Values placed in named zones agree with zdump, which computes what the C library does from
// the same files: at every change from 1900 to 2100 (the second before and the second of it),
// and at noon UTC on January 1 and July 1 of every year. Read one at a time and as a column
// (in time order, backwards and shuffled, so that spans are reused and left).
TEST(ZoneRule, TimestamptzInNamedZonesAgreesWithZdump) {
  ASSERT_EQ(::access("/usr/bin/zdump", X_OK), 0) << "zdump (Debian package libc-bin) is needed";
  const char* zones[] = {
      "Europe/Amsterdam",  "America/New_York", "Australia/Sydney",   "America/Sao_Paulo", "Europe/Dublin",
      "Pacific/Chatham",   "America/Nuuk",     "Asia/Tokyo",         "Pacific/Auckland",  "America/Santiago",
      "Asia/Tehran",       "Antarctica/Troll", "America/St_Johns",   "Africa/Casablanca", "Asia/Gaza",
      "Australia/Lord_Howe", "Europe/London",
  };
  std::mt19937 shuffler(7);
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    const std::vector<ZdumpLine> lines = zdump(zone);
    ASSERT_GT(lines.size(), 2u) << "zdump printed nothing for " << zone;
    std::vector<std::int64_t> samples;
    for (const ZdumpLine& l : lines) samples.push_back(l.t);
    for (int y = 1971; y <= 2100; ++y) {
      samples.push_back(text::daysFromCivil(y, 1, 1) * 86400 + 12 * 3600);
      samples.push_back(text::daysFromCivil(y, 7, 1) * 86400 + 12 * 3600);
    }
    std::sort(samples.begin(), samples.end());
    samples.erase(std::unique(samples.begin(), samples.end()), samples.end());

    std::vector<std::int64_t> instants;
    std::vector<std::string> texts;
    std::vector<const ZdumpLine*> want;
    int after2037 = 0;
    for (std::int64_t t : samples) {
      // The last line at or before t says what holds at t.
      auto it = std::upper_bound(lines.begin(), lines.end(), t,
                                 [](std::int64_t v, const ZdumpLine& l) { return v < l.t; });
      if (it == lines.begin()) continue;
      const ZdumpLine& l = *std::prev(it);
      instants.push_back(t);
      texts.push_back(timestamptzText(t, l.gmtoff));
      want.push_back(&l);
      if (t >= text::daysFromCivil(2038, 1, 1) * 86400) ++after2037;
    }
    EXPECT_GT(after2037, 100);

    auto check = [&](const Result<text::Value>& r, std::size_t i, const char* how) {
      ASSERT_FALSE(r.err) << texts[i] << ": " << r.err.message();
      ASSERT_TRUE(std::holds_alternative<text::Time>(r.value)) << texts[i];
      const text::Time& t = std::get<text::Time>(r.value);
      EXPECT_EQ(t.sec, instants[i]) << how << " " << texts[i];
      EXPECT_EQ(t.offset, want[i]->gmtoff) << how << " " << texts[i];
      EXPECT_EQ(t.zone(), std::string_view(zone)) << how << " " << texts[i];
      EXPECT_EQ(t.abbrev(), want[i]->abbrev) << how << " " << texts[i] << " gave " << text::formatValue(r.value);
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
      check(decodeValueForTest(kTimestamptz, texts[i], zone), i, "alone");
      // At an offset the zone does not have then, the value keeps the unnamed zone.
      const std::string other = timestamptzText(instants[i], want[i]->gmtoff + 1800);
      auto r = decodeValueForTest(kTimestamptz, other, zone);
      ASSERT_TRUE(std::holds_alternative<text::Time>(r.value)) << other;
      EXPECT_EQ(std::get<text::Time>(r.value).label, nullptr) << other << " gave " << text::formatValue(r.value);
    }
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 1) std::reverse(order.begin(), order.end());
      if (pass == 2) std::shuffle(order.begin(), order.end(), shuffler);
      std::vector<std::string> column;
      for (std::size_t i : order) column.push_back(texts[i]);
      auto got = detail::decodeColumnForTest(kTimestamptz, column, zone);
      ASSERT_EQ(got.size(), column.size());
      for (std::size_t k = 0; k < order.size(); ++k) check(got[k], order[k], "in a column");
    }
  }
}

}  // namespace
}  // namespace merovane::pg::zonerule
