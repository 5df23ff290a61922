/*
 * Checks the text and JSON forms of database values against fixed tables and against a second way
 * of reaching the same result. Quick paths (whole-number floats, decimal texts, the block-wise
 * HTML escaping) are compared with their general or byte-at-a-time forms, and makeTime, civil and
 * daysFromCivil are compared with each other and with a day-by-day calendar. The helpers isLeap,
 * escapedByByte and expectEveryForm are shared by several tests, and no test keeps state for
 * another. Generated inputs come from fixed seeds, so each run sees the same texts.
 */
#include "text/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace merovane::text {
namespace {

// The exponent form starts at 1e6 and below 1e-4: 999999 and 0.0001 stay plain, while 1e6 and
// 0.00001 become 1e+06 and 1e-05. The widened 0.1f prints every digit its double needs, not 0.1.
TEST(FormatFloat, ShortestWithExponentRule) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1e6, "-1e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.0125, "0.0125"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.want;
}

// Whole numbers print by a quicker way than other doubles; on and around its edges (zero and
// its sign, a million, the int32 range, halves, the neighbouring doubles) both ways agree.
TEST(FloatText, QuickWholeNumbersMatchTheGeneralForm) {
  std::vector<double> in = {0.0, -0.0, 0.5, -0.5, 1e6, -1e6, 1e6 - 0.5, 2147483647.0, -2147483648.0,
                            4294967296.0, 1e-300, 123.0, -45678.0};
  // Stepping by 997 gives about 2200 whole numbers between -1.1e6 and 1.1e6, crossing the million
  // where the plain form turns into exponent form.
  for (int64_t v = -1100000; v <= 1100000; v += 997) in.push_back(static_cast<double>(v));
  // The neighbouring doubles of these whole numbers are not whole themselves, so each pair tests
  // the edge of the quick way from both sides.
  for (double v : {0.0, 1.0, 999999.0, 1e6, -999999.0, -1e6, 65536.0}) {
    in.push_back(std::nextafter(v, 2e6));
    in.push_back(std::nextafter(v, -2e6));
  }
  for (double v : in) {
    // Both outputs start with '<', so a form that overwrites instead of appending fails the
    // comparison.
    std::string quick = "<", general = "<";
    appendFloat(quick, v);
    detail::appendFloatGeneralForTest(general, v);
    EXPECT_EQ(quick, general) << general;
  }
}

// A decimal text prints, straight from its digits, what appendFloat prints for the double it
// reads as; texts whose digits do not fix that double's form are left alone.
TEST(FloatText, DecimalTextPrintsAsItsDouble) {
  // Leading zeros and trailing fractional zeros are dropped, as "007" and "12.50" show. A negative
  // zero, more than 15 significant digits, an exponent past 300 and any form outside the grammar
  // are refused.
  const struct {
    const char* in;
    const char* want;  // nullptr: not written
  } cases[] = {
      {"0", "0"},
      {"000", "0"},
      {"0.000", "0"},
      {"0e5", "0"},
      {"-0", nullptr},
      {"-0.0", nullptr},
      {"7", "7"},
      {"-42", "-42"},
      {"007", "7"},
      {"12.50", "12.5"},
      {"1.50", "1.5"},
      {"100000", "100000"},
      {"999999.9", "999999.9"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"-2147483648", "-2.147483648e+09"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"-0.000015", "-1.5e-05"},
      {"1e+15", "1e+15"},
      {"1E5", "100000"},
      {"2.5e-3", "0.0025"},
      {"1.5e-07", "1.5e-07"},
      {"1e-100", "1e-100"},
      {"1.23456789012345e300", "1.23456789012345e+300"},
      {"123456789012345", "1.23456789012345e+14"},
      {"123456789012345000", nullptr},  // more than 15 digits before the point
      {"1.000000000000000000", "1"},
      {"1.0000000000000001", nullptr},  // 17 significant digits
      {"0.1234567890123456", nullptr},
      {"1e301", nullptr},
      {"1e-301", nullptr},
      {"1e99999", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {"+1", nullptr},
      {".5", nullptr},
      {"5.", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {" 1", nullptr},
      {"1 ", nullptr},
      {"NaN", nullptr},
      {"Infinity", nullptr},
      {"0x10", nullptr},
      {"1,5", nullptr},
  };
  // Each written text is checked twice: against the fixed expectation and against appendFloat of
  // strtod's double, which ties the digit path to the double path.
  for (const auto& c : cases) {
    std::string out = "<";
    const bool wrote = appendDecimalAsFloat(out, c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(wrote) << c.in;
      // A refused text must leave out as it was, the lone '<'.
      EXPECT_EQ(out, "<") << c.in;
      continue;
    }
    EXPECT_TRUE(wrote) << c.in;
    EXPECT_EQ(out, std::string("<") + c.want) << c.in;
    std::string viaDouble = "<";
    appendFloat(viaDouble, std::strtod(c.in, nullptr));
    EXPECT_EQ(out, viaDouble) << c.in;
  }
  // Generated texts: digits of every count around the limit, points and exponents anywhere,
  // leading and trailing zeros; every text written is what the double of the text prints.
  std::mt19937_64 rng(20261217);
  size_t written = 0;
  // Each text gets a minus one time in four, up to two leading zeros and 1 to 17 digits, so counts
  // just past the 15-digit limit appear. It may also get a point, trailing zeros and an exponent
  // from 0 to 319, so some exponents pass the 300 limit.
  for (int i = 0; i < 200000; ++i) {
    std::string in;
    if (rng() % 4 == 0) in += '-';
    const int zeros = static_cast<int>(rng() % 3);
    for (int k = 0; k < zeros; ++k) in += '0';
    const int ndigits = 1 + static_cast<int>(rng() % 17);
    for (int k = 0; k < ndigits; ++k) in += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      // The point goes after 1 to size characters. At the very end or straight after the minus it
      // is left out, since "5." and "-.5" are refused forms.
      const size_t point = 1 + rng() % in.size();
      if (point < in.size() && in[point - 1] != '-') in.insert(point, ".");
    }
    if (rng() % 4 == 0) in.append(rng() % 3, '0');
    if (rng() % 3 == 0) {
      in += rng() % 2 ? 'e' : 'E';
      const int sign = static_cast<int>(rng() % 3);
      if (sign == 1) in += '+';
      if (sign == 2) in += '-';
      in += std::to_string(rng() % 320);
    }
    std::string out;
    if (!appendDecimalAsFloat(out, in)) continue;
    ++written;
    std::string want;
    appendFloat(want, std::strtod(in.c_str(), nullptr));
    // ASSERT ends the test at the first mismatch rather than reporting thousands of them.
    ASSERT_EQ(out, want) << in;
  }
  // Most generated texts are within the limits and go the direct way.
  EXPECT_GT(written, 100000u);
}

// The +7200 case names the same instant as the UTC case two hours earlier, so the two share
// wantSec. Years 0, -43 and 10000 test the proleptic calendar outside four-digit years.
TEST(Time, MakeAndCivilRoundTrip) {
  struct Case {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t offset;
    int64_t wantSec;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0},
      {2015, 8, 7, 10, 30, 0, 0, 1438943400},
      {2015, 8, 7, 12, 30, 0, 7200, 1438943400},
      {1969, 12, 31, 23, 59, 59, 0, -1},
      {2000, 2, 29, 0, 0, 0, 0, 951782400},
      {0, 1, 1, 0, 0, 0, 0, -62167219200},
      {-43, 3, 15, 0, 0, 0, 0, -63517824000},
      {10000, 1, 1, 0, 0, 0, 0, 253402300800},
  };
  for (const auto& c : cases) {
    Time t = makeTime(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, c.offset);
    EXPECT_EQ(t.sec, c.wantSec) << c.year;
    Civil back = civil(t);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.hour, c.hour);
    EXPECT_EQ(back.minute, c.minute);
    EXPECT_EQ(back.second, c.second);
  }
}

// The Gregorian leap rule. It holds for negative years too, since a remainder of zero is zero
// whatever the sign: -2000 is leap and -43 is not.
bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// daysFromCivil counted against a calendar walked day by day, and year lengths around the
// edges of its fast path.
TEST(Time, DaysFromCivilCountsDays) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The walk starts at daysFromCivil's own count for -2000-01-01 and adds one per day, so it
  // checks that consecutive dates differ by one over 5001 years. The 1970 check after the walk
  // fixes the absolute value.
  int64_t want = daysFromCivil(-2000, 1, 1);
  for (int64_t y = -2000; y <= 3000; ++y) {
    for (int m = 1; m <= 12; ++m) {
      const int n = m == 2 && isLeap(y) ? 29 : kMonthDays[m - 1];
      for (int d = 1; d <= n; ++d) ASSERT_EQ(daysFromCivil(y, m, d), want++) << y << "-" << m << "-" << d;
    }
  }
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  for (int64_t edge : {int64_t{-32000}, int64_t{1000000}}) {
    for (int64_t y = edge - 900; y <= edge + 900; ++y) {
      // A year's length is the gap between two New Year's days. The gap from 28 February to 1
      // March is 2 only when 29 February lies between them.
      ASSERT_EQ(daysFromCivil(y + 1, 1, 1) - daysFromCivil(y, 1, 1), isLeap(y) ? 366 : 365) << y;
      ASSERT_EQ(daysFromCivil(y, 3, 1) - daysFromCivil(y, 2, 28), isLeap(y) ? 2 : 1) << y;
    }
  }
}

// civil's date of every day over some thousands of years, around the edges of its fast path
// and far beyond, read back through daysFromCivil.
TEST(Time, CivilOfEveryDay) {
  auto check = [](int64_t day) {
    Time t;
    // 3725 seconds is 1:02:05 into the day. This must hold for negative days too, so civil must
    // round the day toward minus infinity, not toward zero, before taking the time of day.
    t.sec = day * 86400 + 3725;
    const Civil c = civil(t);
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    ASSERT_TRUE(c.month >= 1 && c.month <= 12) << day;
    const int monthDays = c.month == 2 && !isLeap(c.year) ? 28 : kMonthDays[c.month - 1];
    ASSERT_TRUE(c.day >= 1 && c.day <= monthDays) << day;
    ASSERT_EQ(daysFromCivil(c.year, c.month, c.day), day) << day;
    ASSERT_EQ(c.hour, 1);
    ASSERT_EQ(c.minute, 2);
    ASSERT_EQ(c.second, 5);
  };
  // About four million days, roughly the years -770 to 10180.
  for (int64_t day = -1000000; day <= 3000000; ++day) check(day);
  for (int64_t edge : {int64_t{-12699422}, int64_t{1000000000 - 12699422}}) {
    for (int64_t day = edge - 3000; day <= edge + 3000; ++day) check(day);
  }
  // A step of 99999989 visits about 2000 days, reaching some 274 million years on either side of
  // 1970. The seconds stay near 8.6e15, well inside int64.
  for (int64_t day = -100000000000; day <= 100000000000; day += 99999989) check(day);
}

// The fraction of a second without its trailing zeros, for every count of them.
TEST(FormatTime, FractionWithoutTrailingZeros) {
  // digits * scale runs over every shift of the digits that stays below a second: 123 gives 123,
  // 1230 and so on up to 123000000. The expected fraction is nsec padded to nine digits with its
  // trailing zeros cut, so 1230 becomes 00000123.
  for (int32_t digits : {1, 7, 10, 12, 99, 101, 123, 1000, 123456, 100000001, 999999999}) {
    for (int64_t scale = 1; digits * scale < 1000000000; scale *= 10) {
      const auto nsec = static_cast<int32_t>(digits * scale);
      std::string frac = std::to_string(nsec);
      frac.insert(0, 9 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      EXPECT_EQ(formatTimeForTest(makeTime(2015, 8, 7, 10, 30, 0, nsec, 0)),
                "2015-08-07 10:30:00." + frac + " +0000 +0000")
          << nsec;
    }
  }
}

// An offset of -12600 seconds is 3 h 30 min west, printed -0330 and printed again in place of an
// abbreviation. Year -43 prints as -0043, and 10000 prints in full.
TEST(FormatTime, HtmlForm) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {makeTime(2015, 8, 7, 10, 30, 0, 0, 0), "2015-08-07 10:30:00 +0000 +0000"},
      {makeTime(2015, 8, 7, 10, 30, 0, 500000000, 0), "2015-08-07 10:30:00.5 +0000 +0000"},
      {makeTime(2015, 8, 7, 10, 30, 0, 123456000, 0), "2015-08-07 10:30:00.123456 +0000 +0000"},
      {makeTime(2015, 8, 7, 10, 30, 0, 1, 0), "2015-08-07 10:30:00.000000001 +0000 +0000"},
      {makeTime(2015, 8, 7, 12, 30, 0, 0, 7200, "Europe/Berlin", "CEST"),
       "2015-08-07 12:30:00 +0200 CEST"},
      {makeTime(2015, 8, 7, 7, 0, 0, 0, -12600), "2015-08-07 07:00:00 -0330 -0330"},
      {makeTime(0, 1, 1, 10, 30, 0, 0, 0, "UTC", "UTC"), "0000-01-01 10:30:00 +0000 UTC"},
      {makeTime(-43, 3, 15, 0, 0, 0, 0, 0), "-0043-03-15 00:00:00 +0000 +0000"},
      {makeTime(10000, 1, 1, 0, 0, 0, 0, 0), "10000-01-01 00:00:00 +0000 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimeForTest(c.t), c.want);
}

// Only the six characters and NUL change. Bytes above 0x7F, even the invalid 0xFF, pass unchanged,
// as do tab and newline.
TEST(HtmlEscape, Characters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a<b", "a&lt;b"},
      {"a>b", "a&gt;b"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"it's", "it&#39;s"},
      {"1+1", "1&#43;1"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFF byte", "bad \xFF byte"},
      {"tab\tand\nline", "tab\tand\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
}

// The escaping of each byte on its own, written out here to check both forms against.
std::string escapedByByte(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Every form of the escaping: both appending forms after text already in the output, and the
// form that writes into a buffer of exactly the room it asks for (a write past it shows under
// the address sanitizer).
void expectEveryForm(const std::string& in) {
  // The buffer form writes no prefix, so "pre" is added to it before all three forms are compared
  // with the same want.
  const std::string want = "pre" + escapedByByte(in);
  std::string fast = "pre", scalar = "pre";
  appendHtmlEscaped(fast, in);
  detail::appendHtmlEscapedScalarForTest(scalar, in);
  EXPECT_EQ(fast, want) << testing::PrintToString(in);
  EXPECT_EQ(scalar, want) << testing::PrintToString(in);
  const size_t room = htmlEscapedRoom(in.size());
  // The buffer has exactly room bytes, so any write past it falls outside the allocation.
  const auto buf = std::make_unique<char[]>(room);
  const char* end = writeHtmlEscaped(buf.get(), in);
  ASSERT_LE(end - buf.get(), static_cast<std::ptrdiff_t>(room));
  EXPECT_EQ("pre" + std::string(static_cast<const char*>(buf.get()), end), want) << testing::PrintToString(in);
}

// Every byte value at every position of strings from empty to three blocks of 16 and a bit,
// so that each lands at each place of a block, in the last partial block and in short texts.
TEST(HtmlEscape, EveryByteAtEveryPosition) {
  // 1275 positions times 256 byte values, about 326,000 strings.
  for (size_t len = 1; len <= 50; ++len) {
    for (size_t i = 0; i < len; ++i) {
      for (int b = 0; b < 256; ++b) {
        std::string in(len, 'x');
        in[i] = static_cast<char>(b);
        expectEveryForm(in);
      }
    }
  }
  // The loop starts at length 1, so the empty text is checked here.
  expectEveryForm("");
}

// Two escaped or high bytes at every pair of positions, across block boundaries and in the
// overlapping last block.
TEST(HtmlEscape, PairsAcrossBlocks) {
  const char bytes[] = {'&', '<', '>', '"', '\'', '+', '\0', '\x80', '\xFF', 'a'};
  // Lengths on both sides of one and of two 16-byte blocks, plus 40, which leaves a partial last
  // block.
  for (size_t len : {15, 16, 17, 31, 32, 33, 40}) {
    for (size_t i = 0; i < len; ++i) {
      for (size_t j = i + 1; j < len; ++j) {
        for (char x : bytes) {
          for (char y : bytes) {
            std::string in(len, '.');
            in[i] = x;
            in[j] = y;
            expectEveryForm(in);
          }
        }
      }
    }
  }
}

// Texts made only of escaped bytes, and random mixtures of every byte value.
TEST(HtmlEscape, DenseAndRandomTexts) {
  for (size_t len = 0; len <= 70; ++len) {
    // Every '+' becomes the five bytes of &#43;, so an all-'+' text fills exactly htmlEscapedRoom.
    // NUL becomes three bytes.
    expectEveryForm(std::string(len, '+'));
    expectEveryForm(std::string(len, '\0'));
  }
  // A linear congruential generator with a fixed seed; its higher bits, state >> 16, choose each
  // byte. Text lengths run from 0 to 96.
  uint32_t state = 12345;
  for (int n = 0; n < 2000; ++n) {
    std::string in(n % 97, ' ');
    for (char& c : in) {
      state = state * 1103515245 + 12345;
      const unsigned r = state >> 16;
      // Mostly escaped bytes and bytes above 0x7F, some plain letters.
      c = static_cast<char>(r % 4 == 0 ? "&<>\"'+\0"[r / 4 % 7] : r % 4 == 1 ? 0x80 + r / 4 % 128 : r & 0xFF);
    }
    expectEveryForm(in);
  }
}

// The '+' in exponents and offsets is escaped too, so 1e6 shows as 1e&#43;06.
TEST(HtmlValue, EveryKind) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Null{}, "&lt;nil&gt;"},
      {true, "true"},
      {false, "false"},
      {int64_t{-42}, "-42"},
      {int64_t{9223372036854775807}, "9223372036854775807"},
      {1e6, "1e&#43;06"},
      {100000.0, "100000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "&#43;Inf"},
      {std::string("a<b"), "a&lt;b"},
      {Bytes{"x&y"}, "x&amp;y"},
      {makeTime(2015, 8, 7, 10, 30, 0, 0, 0), "2015-08-07 10:30:00 &#43;0000 &#43;0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlValue(c.v), c.want) << c.want;
}

// appendValue escapes nothing, so Bytes holding a NUL come out raw. An offset of 3208 seconds is
// 53 min 28 s, and it prints as +0053 with the seconds left off.
TEST(AppendValue, AppendsTheTextFormAfterWhatIsThere) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Null{}, "<nil>"},
      {true, "true"},
      {int64_t{INT64_MIN}, "-9223372036854775808"},
      {0.0001, "0.0001"},
      {-1234567.0, "-1.234567e+06"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::string("a<b"), "a<b"},
      {Bytes{std::string("x\0y", 3)}, std::string("x\0y", 3)},
      {makeTime(2015, 8, 7, 12, 30, 0, 120000000, 7200, "Europe/Berlin", "CEST"),
       "2015-08-07 12:30:00.12 +0200 CEST"},
      {makeTime(1850, 1, 1, 0, 53, 28, 0, 3208), "1850-01-01 00:53:28 +0053 +0053"},
      {makeTime(-43, 3, 15, 0, 0, 0, 999999999, -3600), "-0043-03-15 00:00:00.999999999 -0100 -0100"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    appendValue(out, c.v);
    EXPECT_EQ(out, "[" + c.want);
    EXPECT_EQ(formatValue(c.v), c.want);
  }
  // appendFloat and appendTime add to the same string with no separator.
  std::string out = "x";
  appendFloat(out, 2.5);
  appendTime(out, makeTime(2015, 8, 7, 10, 30, 0, 0, 0));
  EXPECT_EQ(out, "x2.52015-08-07 10:30:00 +0000 +0000");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"</script>", "\"\\u003c/script\\u003e\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"a\xFFz", "\"a\\ufffdz\""},
      {"\xC3", "\"\\ufffd\""},
      {"\xC0\x80", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"'+", "\"'+\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Offset zero prints Z whatever the zone's name, and other offsets print as +hh:mm. Years 10000
// and -1 fail with the range message.
TEST(Rfc3339, Times) {
  struct Case {
    Time t;
    const char* want;  // nullptr: error
  } cases[] = {
      {makeTime(2015, 8, 7, 10, 30, 0, 0, 0), "2015-08-07T10:30:00Z"},
      {makeTime(2015, 8, 7, 10, 30, 0, 500000000, 7200, "Europe/Berlin", "CEST"),
       "2015-08-07T10:30:00.5+02:00"},
      {makeTime(2015, 8, 7, 10, 30, 0, 0, -12600), "2015-08-07T10:30:00-03:30"},
      {makeTime(0, 1, 1, 10, 30, 0, 0, 0, "UTC", "UTC"), "0000-01-01T10:30:00Z"},
      {makeTime(9999, 12, 31, 23, 59, 59, 999999999, 0), "9999-12-31T23:59:59.999999999Z"},
      {makeTime(10000, 1, 1, 0, 0, 0, 0, 0), nullptr},
      {makeTime(-1, 12, 31, 0, 0, 0, 0, 0), nullptr},
  };
  for (const auto& c : cases) {
    auto r = formatRfc3339ForTest(c.t);
    if (c.want == nullptr) {
      // The RFC form is not available on failure, so the HTML form names the case.
      EXPECT_TRUE(r.err) << formatTimeForTest(c.t);
      EXPECT_NE(r.err.message().find("year outside of range [0,9999]"), std::string::npos);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.want);
    }
  }
}

// Bytes of length 2, 3 and 1 cover base64 with one, no and two padding characters.
TEST(JsonValue, EveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    const char* want;
    const char* err;
  } cases[] = {
      {Null{}, "null", nullptr},
      {true, "true", nullptr},
      {false, "false", nullptr},
      {int64_t{-5}, "-5", nullptr},
      {1e6, "1e+06", nullptr},
      {0.5, "0.5", nullptr},
      {100000.0, "100000", nullptr},
      {std::string("a<b"), "\"a\\u003cb\"", nullptr},
      {Bytes{"ab"}, "\"YWI=\"", nullptr},
      {Bytes{"abc"}, "\"YWJj\"", nullptr},
      {Bytes{"a"}, "\"YQ==\"", nullptr},
      {makeTime(2015, 8, 7, 10, 30, 0, 0, 0), "\"2015-08-07T10:30:00Z\"", nullptr},
      {std::nan(""), nullptr, "json: unsupported value: NaN"},
      {inf, nullptr, "json: unsupported value: +Inf"},
      {-inf, nullptr, "json: unsupported value: -Inf"},
      {makeTime(12345, 1, 1, 0, 0, 0, 0, 0), nullptr,
       "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
       "range [0,9999]"},
  };
  for (const auto& c : cases) {
    std::string out;
    Error e = appendJsonValue(out, c.v);
    // On an error only the message is checked, since what was appended is unspecified.
    if (c.err) {
      EXPECT_EQ(e.message(), c.err);
    } else {
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(JsonErrorComment, Form) {
  EXPECT_EQ(jsonErrorComment(Error("json: unsupported value: NaN")),
            " /* json: unsupported value: NaN */null ");
  EXPECT_EQ(jsonErrorComment(Error("a*/b*/")), " /* a* /b* / */null ");
}

TEST(KindName, Names) {
  EXPECT_EQ(kindName(Null{}), "null");
  EXPECT_EQ(kindName(Time{}), "time.Time");
  EXPECT_EQ(kindName(std::string()), "string");
  EXPECT_EQ(kindName(Bytes{}), "[]byte");
  EXPECT_EQ(kindName(1.0), "float64");
  EXPECT_EQ(kindName(int64_t{1}), "int64");
  EXPECT_EQ(kindName(true), "bool");
}

}  // namespace
}  // namespace merovane::text
