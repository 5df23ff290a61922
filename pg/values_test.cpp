#include "pg/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg/rows.h"

#include "text/quote.h"

namespace merovane::pg {
namespace {

using text::Bytes;
using text::makeTime;
using text::Value;

TEST(DecodeValue, TextForms) {
  struct Case {
    Oid type;
    std::string in;
    const char* zone;
    Value want;
  } cases[] = {
      {kBool, "t", "", true},
      {kBool, "f", "", false},
      {kInt2, "-32768", "", int64_t{-32768}},
      {kInt4, "42", "", int64_t{42}},
      {kInt8, "-9223372036854775808", "", int64_t{INT64_MIN}},
      {kFloat4, "0.1", "", static_cast<double>(0.1f)},
      {kFloat4, "1e-45", "", static_cast<double>(1e-45f)},
      {kFloat4, "-Infinity", "", -HUGE_VAL},
      {kFloat8, "1e+06", "", 1e6},
      {kFloat8, "4.9e-324", "", 4.9e-324},
      {kFloat8, "Infinity", "", HUGE_VAL},
      {kDate, "2015-08-07", "", makeTime(2015, 8, 7, 0, 0, 0, 0, 0)},
      {kDate, "0001-01-01 BC", "", makeTime(0, 1, 1, 0, 0, 0, 0, 0)},
      {kDate, "5874897-12-31", "", makeTime(5874897, 12, 31, 0, 0, 0, 0, 0)},
      {kDate, "infinity", "", Bytes{"infinity"}},
      {kTimestamp, "-infinity", "", Bytes{"-infinity"}},
      {kTimestamp, "2015-08-07 10:30:00.123456", "", makeTime(2015, 8, 7, 10, 30, 0, 123456000, 0)},
      {kTimestamp, "0044-03-15 12:00:00 BC", "", makeTime(-43, 3, 15, 12, 0, 0, 0, 0)},
      {kTimestamptz, "2015-08-07 12:30:00+02", "Europe/Berlin",
       makeTime(2015, 8, 7, 12, 30, 0, 0, 7200, "Europe/Berlin", "CEST")},
      // The connection's zone has another offset at that instant: the offset sent, unnamed.
      {kTimestamptz, "2015-08-07 12:30:00+05:30", "Europe/Berlin", makeTime(2015, 8, 7, 12, 30, 0, 0, 19800)},
      {kTimestamptz, "2015-08-07 10:30:00+00", "Etc/UTC", makeTime(2015, 8, 7, 10, 30, 0, 0, 0, "Etc/UTC", "UTC")},
      {kTimestamptz, "2015-08-07 10:30:00+00", "No/Such_Zone", makeTime(2015, 8, 7, 10, 30, 0, 0, 0)},
      {kTimestamptz, "1850-01-01 00:00:00+00:53:28", "Europe/Berlin",
       makeTime(1850, 1, 1, 0, 0, 0, 0, 3208, "Europe/Berlin", "LMT")},
      // After the last transition that the zone file lists (2037 on Debian): the file's rule.
      {kTimestamptz, "2050-07-01 12:00:00+02", "Europe/Amsterdam",
       makeTime(2050, 7, 1, 12, 0, 0, 0, 7200, "Europe/Amsterdam", "CEST")},
      {kTimestamptz, "2050-01-15 12:00:00+01", "Europe/Amsterdam",
       makeTime(2050, 1, 15, 12, 0, 0, 0, 3600, "Europe/Amsterdam", "CET")},
      {kTimestamptz, "2050-07-01 12:00:00+01", "Europe/Amsterdam", makeTime(2050, 7, 1, 12, 0, 0, 0, 3600)},
      {kTimestamptz, "2037-07-01 12:00:00+02", "Europe/Amsterdam",
       makeTime(2037, 7, 1, 12, 0, 0, 0, 7200, "Europe/Amsterdam", "CEST")},
      {kTimestamptz, "2040-07-01 12:00:00-04", "America/New_York",
       makeTime(2040, 7, 1, 12, 0, 0, 0, -14400, "America/New_York", "EDT")},
      {kTimestamptz, "2040-01-01 12:00:00-05", "America/New_York",
       makeTime(2040, 1, 1, 12, 0, 0, 0, -18000, "America/New_York", "EST")},
      {kTimestamptz, "infinity", "UTC", Bytes{"infinity"}},
      {kTime, "24:00:00", "", makeTime(0, 1, 2, 0, 0, 0, 0, 0, "UTC", "UTC")},
      {kTime, "10:30:00.5", "", makeTime(0, 1, 1, 10, 30, 0, 500000000, 0, "UTC", "UTC")},
      {kTimetz, "10:30:00-03:30", "", makeTime(0, 1, 1, 10, 30, 0, 0, -12600)},
      {kBytea, "\\x", "", Bytes{""}},
      {kBytea, "\\x00FFa0", "", Bytes{std::string("\x00\xff\xa0", 3)}},
      {kBytea, "ab\\\\c\\000\\377", "", Bytes{std::string("ab\\c\0\xff", 6)}},
      {1700, "1.50", "", Bytes{"1.50"}},
      {25, "", "", Bytes{""}},
  };
  for (const auto& c : cases) {
    auto r = decodeValueForTest(c.type, c.in, c.zone);
    EXPECT_FALSE(r.err) << c.in << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.in << " gave " << text::formatValue(r.value);
  }
  auto nan = decodeValueForTest(kFloat4, "NaN", "");
  ASSERT_TRUE(std::holds_alternative<double>(nan.value));
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

TEST(DecodeValue, MalformedTextIsAnError) {
  struct Case {
    Oid type;
    std::string in;
  } cases[] = {
      {kInt4, ""},
      {kInt4, "12x"},
      {kInt8, "99999999999999999999"},
      {kFloat8, "abc"},
      {kFloat8, ""},
      {kDate, "2015-8-07"},
      {kDate, "2015-13-01"},
      {kDate, "2015-08-07 AD"},
      {kTimestamp, "2015-08-07"},
      {kTimestamp, "2015-08-07 10:30"},
      {kTimestamp, "2015-08-07 10:30:00."},
      {kTimestamptz, "2015-08-07 10:30:00"},
      {kTimestamptz, "2015-08-07 10:30:00+0"},
      {kTime, "10:30"},
      {kTime, "10:30:00+02"},
      {kTimetz, "10:30:00"},
      {kBytea, "\\x0"},
      {kBytea, "\\xzz"},
      {kBytea, "\\9"},
      {kBytea, "abc\\"},
  };
  for (const auto& c : cases) {
    auto r = decodeValueForTest(c.type, c.in, "UTC");
    EXPECT_TRUE(r.err) << c.in << " gave " << text::formatValue(r.value);
    EXPECT_EQ(r.err.message().rfind("pq: cannot read ", 0), 0u) << r.err.message();
    // The message quotes the whole value as the server sent it.
    const std::string quoted = " value " + text::quote(c.in);
    EXPECT_TRUE(r.err.message().ends_with(quoted)) << r.err.message() << " should end with" << quoted;
  }
}

// The usual forms of dates and times are read at fixed places; every change of one byte, every
// cut and every addition must give what the reader of all forms gives, value or error.
TEST(DecodeValue, UsualTimeFormsAgreeWithTheGeneralReader) {
  struct Case {
    Oid type;
    std::string in;
  } bases[] = {
      {kDate, "2015-08-07"},
      {kTimestamp, "2015-08-07 10:30:00"},
      {kTimestamp, "1999-12-31 23:59:60.123456789"},
      {kTimestamptz, "2015-08-07 10:30:00.5+02"},
      {kTimestamptz, "2026-01-31 00:00:00.123456-03:30"},
      {kTimestamptz, "0001-01-01 24:00:00+00"},
  };
  const char bytes[] = {'0', '1', '5', '9', '/', ':', '-', '+', '.', ' ', 'B', '\0', '\x80', '\xFF'};
  auto same = [&](Oid type, const std::string& in) {
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
      auto got = decodeValueForTest(type, in, zone);
      auto want = detail::decodeTimeGeneralForTest(type, in, zone);
      EXPECT_EQ(got.err.message(), want.err.message()) << in;
      EXPECT_EQ(got.value, want.value) << in << " gave " << text::formatValue(got.value);
    }
  };
  for (const auto& b : bases) {
    same(b.type, b.in);
    for (size_t i = 0; i < b.in.size(); ++i) {
      for (char c : bytes) {
        std::string in = b.in;
        in[i] = c;
        same(b.type, in);
      }
      same(b.type, b.in.substr(0, i));
      same(b.type, b.in.substr(0, i) + b.in.substr(i + 1));
    }
    for (std::string tail : {"0", "1", ":00", ":3", ":30:15", " BC", "Z", "x"}) same(b.type, b.in + tail);
  }
}

// Rows of one column of type, a row for each text (nullopt for NULL), as a connection in
// timeZone would deliver them.
Rows columnRows(Oid type, const std::vector<std::optional<std::string>>& texts,
                const std::string& timeZone) {
  std::unique_ptr<PGresult, void (*)(PGresult*)> res(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), PQclear);
  PGresAttDesc column{};
  column.name = const_cast<char*>("v");
  column.typid = type;
  column.typlen = -1;
  column.atttypmod = -1;
  EXPECT_TRUE(PQsetResultAttrs(res.get(), 1, &column));
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    EXPECT_TRUE(PQsetvalue(res.get(), static_cast<int>(i), 0, t ? const_cast<char*>(t->data()) : nullptr,
                           t ? static_cast<int>(t->size()) : -1));
  }
  return Rows(res.release(), ZoneName::of(timeZone));
}

// Texts of a column of type: SQL NULL, the empty text, the usual forms of the type, and
// every change of one byte, cut and addition to them (odd integers, impossible dates, hour
// 24, leap seconds, fractions with zeros, malformed values).
std::vector<std::optional<std::string>> variedTexts(Oid type) {
  struct Base {
    Oid type;
    std::string in;
  } bases[] = {
      {kBool, "t"},
      {kBool, "f"},
      {kInt2, "-32768"},
      {kInt4, "0"},
      {kInt4, "2147483647"},
      {kInt8, "123456789012345678"},
      {kInt8, "-9223372036854775808"},
      {kFloat4, "0.1"},
      {kFloat8, "1e+06"},
      {kFloat8, "-Infinity"},
      {kBytea, "\\x41ff00"},
      {kBytea, "a\\\\b\\101"},
      {25, "a<b"},
      {1700, "1.50"},
      {kDate, "2015-08-07"},
      {kDate, "2016-02-29"},
      {kDate, "2015-04-30"},
      {kTimestamp, "2015-08-07 10:30:00"},
      {kTimestamp, "1999-12-31 23:59:59.123450"},
      {kTimestamp, "2000-02-29 00:00:00.000001"},
      {kTimestamptz, "2015-08-07 10:30:00.5+02"},
      {kTimestamptz, "2015-03-29 01:30:00+00"},
      {kTimestamptz, "2015-10-25 02:59:59.250+01"},
      {kTimestamptz, "2026-01-31 00:00:00.123456-03:30"},
      {kTimestamptz, "1850-01-01 00:53:28+00:53"},
      {kTimestamptz, "0001-01-01 24:00:00+00"},
      {kTime, "10:30:00"},
      {kTimetz, "10:30:00.5+05:30"},
  };
  const char bytes[] = {'0', '1', '2', '3', '5', '9', '/', ':', '-', '+', '.', ' ', 'B', 'x', '\\', '\0', '\x80'};
  std::vector<std::optional<std::string>> texts = {std::nullopt, ""};
  for (const auto& b : bases) {
    if (b.type != type) continue;
    texts.push_back(b.in);
    for (size_t i = 0; i < b.in.size(); ++i) {
      for (char c : bytes) {
        std::string in = b.in;
        in[i] = c;
        texts.push_back(in);
      }
      texts.push_back(b.in.substr(0, i));
      texts.push_back(b.in.substr(0, i) + b.in.substr(i + 1));
    }
    for (std::string tail : {"0", "00", "1", ":00", ":3", ":30:15", " BC", "Z", "x"}) {
      texts.push_back(b.in + tail);
    }
  }
  return texts;
}

// A cell's page text written straight from the delivered text is what appendValue prints for
// the decoded value, and the errors are the same: for the usual forms of every kind, and for
// every change of one byte, cut and addition to them (odd integers, impossible dates, hour
// 24, leap seconds, fractions with zeros, malformed values), in several zones, each column
// read through one decoder as the table page reads it.
TEST(DecodeValue, PageTextsAreThePrintedValues) {
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns", ""}) {
    for (const Oid type : std::initializer_list<Oid>{kBool, kInt2, kInt4, kInt8, kFloat4, kFloat8, kBytea, 25,
                                                     1700, kDate, kTimestamp, kTimestamptz, kTime, kTimetz}) {
      const std::vector<std::optional<std::string>> texts = variedTexts(type);
      const Rows rows = columnRows(type, texts, zone);
      Decoder values(rows, /*bytesAsText=*/true), pageTexts(rows, /*bytesAsText=*/true);
      for (int r = 0; r < rows.rowCount(); ++r) {
        const std::string in = texts[r] ? *texts[r] : "NULL";
        Value v;
        const Error want = values.decode(r, 0, v);
        std::string got = "<<";
        const Error err = pageTexts.appendText(r, 0, got);
        EXPECT_EQ(err.message(), want.message()) << "type " << type << " " << zone << ": " << in;
        if (!want && !err) {
          EXPECT_EQ(got, "<<" + text::formatValue(v)) << "type " << type << " " << zone << ": " << in;
        }
      }
    }
  }
}

// A chart time's JSON written straight from the delivered text is the JSON of the decoded
// value, and whatever the direct way leaves (NULL, other types, other forms, values that do
// not print back as sent) it leaves untouched for the decoded way: for the varied texts of
// every kind, in several zones.
TEST(DecodeValue, TimeJsonIsTheJsonOfTheValue) {
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns", ""}) {
    for (const Oid type : std::initializer_list<Oid>{kBool, kInt4, kFloat8, kBytea, 25, 1700, kDate,
                                                     kTimestamp, kTimestamptz, kTime, kTimetz}) {
      std::vector<std::optional<std::string>> texts = variedTexts(type);
      for (const char* more : {"2015-08-07 10:30:00.000000", "2015-08-07 10:30:00.100000-00:30",
                               "9999-12-31 23:59:59.999999+14", "2015-08-07 10:30:00+05:45",
                               "0044-03-15 12:00:00 BC", "10000-01-01 00:00:00", "infinity"}) {
        texts.emplace_back(more);
      }
      const Rows rows = columnRows(type, texts, zone);
      Decoder values(rows, /*bytesAsText=*/true), json(rows, /*bytesAsText=*/true);
      for (int r = 0; r < rows.rowCount(); ++r) {
        const std::string in = texts[r] ? *texts[r] : "NULL";
        std::string got = "<<";
        if (!json.appendUsualTimeJson(r, 0, got)) {
          EXPECT_EQ(got, "<<") << "type " << type << " " << zone << ": " << in;
          continue;
        }
        Value v;
        const Error err = values.decode(r, 0, v);
        ASSERT_FALSE(err) << "type " << type << " " << zone << ": " << in << ": " << err.message();
        EXPECT_TRUE(std::holds_alternative<text::Time>(v)) << "type " << type << ": " << in;
        std::string want = "<<";
        EXPECT_FALSE(text::appendJsonValue(want, v)) << in;
        EXPECT_EQ(got, want) << "type " << type << " " << zone << ": " << in;
      }
    }
  }
  // The usual forms do go the direct way.
  const struct {
    Oid type;
    const char* in;
    const char* want;
  } direct[] = {
      {kDate, "2016-02-29", "\"2016-02-29T00:00:00Z\""},
      {kTimestamp, "1999-12-31 23:59:59.123450", "\"1999-12-31T23:59:59.12345Z\""},
      {kTimestamptz, "2015-08-07 10:30:00.5+02", "\"2015-08-07T10:30:00.5+02:00\""},
      {kTimestamptz, "2026-01-31 00:00:00-03:30", "\"2026-01-31T00:00:00-03:30\""},
      {kTimestamptz, "2015-08-07 10:30:00.000+00", "\"2015-08-07T10:30:00Z\""},
  };
  for (const auto& d : direct) {
    const Rows rows = columnRows(d.type, {std::string(d.in)}, "Europe/Berlin");
    Decoder decoder(rows, /*bytesAsText=*/true);
    std::string got;
    EXPECT_TRUE(decoder.appendUsualTimeJson(0, 0, got)) << d.in;
    EXPECT_EQ(got, d.want);
  }
}

// A column read through one decoder, which remembers the last date's day number, the zone's
// span and the last text with its value from one value to the next, gives every value what
// the reader of all forms gives it alone: runs of one text, runs of one date, a date that
// changes by a day, a month or a year only, the same day and month in another year, BC and
// wide years, leap days, and back again; as values and as page texts, read in turn from the
// same decoder.
TEST(DecodeValue, ColumnOfTimesAgreesValueByValue) {
  const std::vector<std::string> dates = {
      "2026-03-29", "2026-03-29", "2026-03-30", "2026-04-30", "2027-04-30", "2026-03-29",
      "2024-02-29", "2024-02-29", "2023-02-28", "2024-03-01", "0044-03-15", "0044-03-15 BC",
      "0044-03-15", "10000-01-01", "10000-01-01", "1969-12-31", "1970-01-01", "2026-03-29"};
  const std::vector<std::string> clocks = {"00:00:00", "01:59:59.5", "02:00:00", "03:00:00.000001",
                                           "23:59:59", "12:00:00.25"};
  for (const Oid type : {kDate, kTimestamp, kTimestamptz}) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < dates.size(); ++i) {
      std::string d = dates[i], era;
      if (const size_t bc = d.find(" BC"); bc != std::string::npos) {
        era = d.substr(bc);
        d.resize(bc);
      }
      if (type == kDate) {
        texts.push_back(d + era);
        continue;
      }
      for (size_t k = 0; k < 2; ++k) {
        std::string t = d + " " + clocks[(i + k) % clocks.size()];
        if (type == kTimestamptz) t += (i + k) % 3 == 0 ? "+02" : (i + k) % 3 == 1 ? "+01" : "-03:30";
        texts.push_back(t + era);
        if ((i + k) % 3 == 0) texts.push_back(t + era);  // the same text again
      }
    }
    texts.push_back(texts.back());
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
      const std::vector<Result<Value>> column = detail::decodeColumnForTest(type, texts, zone);
      ASSERT_EQ(column.size(), texts.size());
      std::vector<std::optional<std::string>> cells(texts.begin(), texts.end());
      const Rows rows = columnRows(type, cells, zone);
      Decoder decoder(rows, /*bytesAsText=*/true);
      for (size_t i = 0; i < texts.size(); ++i) {
        const Result<Value> want = detail::decodeTimeGeneralForTest(type, texts[i], zone);
        ASSERT_FALSE(want.err) << texts[i] << ": " << want.err.message();
        EXPECT_FALSE(column[i].err) << texts[i];
        EXPECT_EQ(column[i].value, want.value) << "type " << type << " " << zone << ": " << texts[i];
        // Page text and value from one decoder, alternating, share what it remembers.
        const int r = static_cast<int>(i);
        Value v;
        std::string page;
        if (i % 2 == 0) {
          EXPECT_FALSE(decoder.decode(r, 0, v));
          EXPECT_FALSE(decoder.appendText(r, 0, page));
        } else {
          EXPECT_FALSE(decoder.appendText(r, 0, page));
          EXPECT_FALSE(decoder.decode(r, 0, v));
        }
        EXPECT_EQ(v, want.value) << "type " << type << " " << zone << ": " << texts[i];
        EXPECT_EQ(page, text::formatValue(want.value)) << "type " << type << " " << zone << ": " << texts[i];
      }
    }
  }
}

TEST(DecodeValue, NumbersAsSent) {
  const struct {
    Oid type;
    bool asSent;
  } cases[] = {{kInt2, true},    {kInt4, true},   {kInt8, true},       {kFloat8, true},
               {1700, true},     {25, true},      {1043, true},        {kFloat4, false},
               {kBool, false},   {kBytea, false}, {kDate, false},      {kTimestamptz, false},
               {kTime, false}};
  for (const auto& c : cases) {
    const Rows rows = columnRows(c.type, {std::string("1")}, "");
    EXPECT_EQ(Decoder(rows).numbersAsSent(0), c.asSent) << c.type;
  }
}

}  // namespace
}  // namespace merovane::pg
