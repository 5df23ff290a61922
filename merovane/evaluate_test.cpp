// Evaluation against a real PostgreSQL (the PG* variables name it; scripts/with-postgres sets
// them up).
#include "merovane/evaluate.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "merovane/database.h"
#include "pg/pooler_test_util.h"

namespace merovane {
namespace {

using text::Bytes;
using text::makeTime;
using text::Null;
using text::Value;

// Runs a coroutine to completion on a fresh io_context.
template <class T>
T runSync(boost::asio::awaitable<T> a) {
  // run() returns once no work is left on this fresh context, which is after the coroutine and its
  // completion handler have both run.
  boost::asio::io_context ioc;
  std::optional<T> out;
  // The handler runs on the thread inside ioc.run(), so an exception the coroutine ended with is
  // rethrown there and escapes run() and runSync itself; on success out holds the value.
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  return std::move(*out);
}

// The pool the evaluations of a test use: opened by openPool, closed by closePool.
std::shared_ptr<pg::Pool> db;

Error openPool(const std::string& conninfo) {
  // Any pool an earlier dial left in db is closed before dialling again, so each dialWith replaces
  // the shared pool.
  closeDb(db);
  auto pool = dial(conninfo);
  // db takes whatever dial returned even when err is set; every caller checks the returned Error
  // before evaluating.
  db = pool.value;
  return pool.err;
}

void closePool() { closeDb(db); }

Result<ReportResult> eval(const std::string& type, const std::string& query) {
  // Every evaluation goes through Evaluate, so the type string picks the evaluator and an unknown
  // type surfaces here as an error.
  return runSync(Evaluate(*db, Report("", "test", type, query)));
}

// The process id makes the name differ between test processes, so the concurrency test counts in
// pg_stat_activity only this process's connections.
std::string appName() { return "merovane_eval_test_" + std::to_string(getpid()); }

// Each test runs against a pool dialled with its own application name (and extra settings).
class EvaluateTest : public ::testing::Test {
 protected:
  // Each test starts on a pool with only its application name; tests that need server settings
  // dial again through dialWith, which replaces it.
  void SetUp() override { dialWith(""); }
  void TearDown() override { closePool(); }
  void dialWith(const std::string& extra) {
    // extra is appended after a space as further connection parameters, e.g. "options='-c
    // TimeZone=UTC'" sets a server setting on every connection of the pool.
    Error e = openPool("application_name=" + appName() + " " + extra);
    // ASSERT in a void helper returns only from the helper; the failure is recorded and the test
    // body goes on with whatever db now holds.
    ASSERT_FALSE(e) << e.message();
  }
  // One value of a one-column table report.
  Value single(const std::string& expr) {
    // The expression becomes the single column v of a table report, so the value is exactly what
    // the table evaluator delivers for it.
    auto r = eval("table", "SELECT " + expr + " AS v");
    EXPECT_FALSE(r.err) << expr << ": " << r.err.message();
    // Returns a string no case expects, so the caller's comparison fails visibly instead of
    // reading a row that is not there.
    if (r.err || r.value.rowCount() != 1) return Value{std::string("<no row>")};
    return r.value.rowMapForTest(0).at("v");
  }
};

// Runs a statement on a connection of its own (for checks outside the pool).
std::string adminQuery(const std::string& sql) {
  // An empty conninfo makes libpq take server, user and database from the PG* environment
  // variables: the same server as the pool, but on a connection outside it.
  PGconn* c = PQconnectdb("");
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    // Only the first column of the first row is returned; a failing statement or one without rows
    // yields "error: " with the server's message, which any expected value then mismatches.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    else out = "error: " + std::string(PQresultErrorMessage(r));
    PQclear(r);
  } else {
    out = "error: " + std::string(PQerrorMessage(c));
  }
  PQfinish(c);
  return out;
}

TEST_F(EvaluateTest, DeliveredAndPrintedValues) {
  // Each case pairs an SQL expression with the value the table evaluator must deliver and its HTML
  // print, e.g. 1000000::float8 is the double 1e6, printed 1e+06 with the plus escaped as &#43;.
  struct Case {
    const char* expr;
    Value want;
    const char* html;
  } cases[] = {
      {"NULL", Null{}, "&lt;nil&gt;"},
      {"NULL::int", Null{}, "&lt;nil&gt;"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"7::smallint", int64_t{7}, "7"},
      {"(-2147483648)::int", int64_t{-2147483648LL}, "-2147483648"},
      {"9223372036854775807::bigint", int64_t{9223372036854775807LL}, "9223372036854775807"},
      {"1.5::real", 1.5, "1.5"},
      {"0.1::real", static_cast<double>(0.1f), "0.10000000149011612"},
      {"0.1::float8", 0.1, "0.1"},
      {"1000000::float8", 1e6, "1e&#43;06"},
      {"100000::float8", 1e5, "100000"},
      {"0.00001::float8", 1e-5, "1e-05"},
      {"'Infinity'::float8", std::numeric_limits<double>::infinity(), "&#43;Inf"},
      {"'-Infinity'::float8", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"1.50::numeric", std::string("1.50"), "1.50"},
      {"'NaN'::numeric", std::string("NaN"), "NaN"},
      {"'a<b'::text", std::string("a<b"), "a&lt;b"},
      {"'x y'::varchar", std::string("x y"), "x y"},
      {"'ab'::char(3)", std::string("ab "), "ab "},
      {"'nm'::name", std::string("nm"), "nm"},
      {"'{\"a\": 1}'::json", std::string("{\"a\": 1}"), "{&#34;a&#34;: 1}"},
      {"'00000000-0000-0000-0000-000000000001'::uuid",
       std::string("00000000-0000-0000-0000-000000000001"), "00000000-0000-0000-0000-000000000001"},
      {"interval '1 day 02:00'", std::string("1 day 02:00:00"), "1 day 02:00:00"},
      {"ARRAY[1,2]", std::string("{1,2}"), "{1,2}"},
      {"'\\x41420a'::bytea", std::string("AB\n"), "AB\n"},
      {"'\\x00ff'::bytea", std::string("\x00\xff", 2), "\xEF\xBF\xBD\xff"},
      {"'Caf\u00e9'::text", std::string("Caf\xC3\xA9"), "Caf\xC3\xA9"},
      {"date '2015-08-07'", makeTime(2015, 8, 7, 0, 0, 0, 0, 0), "2015-08-07 00:00:00 &#43;0000 &#43;0000"},
      {"timestamp '2015-08-07 10:30:00.5'", makeTime(2015, 8, 7, 10, 30, 0, 500000000, 0),
       "2015-08-07 10:30:00.5 &#43;0000 &#43;0000"},
      {"date '0044-03-15 BC'", makeTime(-43, 3, 15, 0, 0, 0, 0, 0),
       "-0043-03-15 00:00:00 &#43;0000 &#43;0000"},
      {"date '10000-01-01'", makeTime(10000, 1, 1, 0, 0, 0, 0, 0),
       "10000-01-01 00:00:00 &#43;0000 &#43;0000"},
      {"time '10:30:00'", makeTime(0, 1, 1, 10, 30, 0, 0, 0, "UTC", "UTC"),
       "0000-01-01 10:30:00 &#43;0000 UTC"},
      {"time '23:59:59.25'", makeTime(0, 1, 1, 23, 59, 59, 250000000, 0, "UTC", "UTC"),
       "0000-01-01 23:59:59.25 &#43;0000 UTC"},
      {"timetz '10:30:00+02'", makeTime(0, 1, 1, 10, 30, 0, 0, 7200),
       "0000-01-01 10:30:00 &#43;0200 &#43;0200"},
      {"timetz '10:30:00-03:30'", makeTime(0, 1, 1, 10, 30, 0, 0, -12600),
       "0000-01-01 10:30:00 -0330 -0330"},
      {"'infinity'::date", std::string("infinity"), "infinity"},
      {"'-infinity'::timestamp", std::string("-infinity"), "-infinity"},
      {"'infinity'::timestamptz", std::string("infinity"), "infinity"},
  };
  // Integers of every width arrive as int64, numeric, text-like and other types as the server's
  // text, dates and times as text::Time; infinite dates stay strings, and BC year 44 is year -43.
  for (const auto& c : cases) {
    Value got = single(c.expr);
    EXPECT_EQ(got, c.want) << c.expr << " gave " << text::formatValue(got);
    // htmlValue is the printed value escaped for HTML: < becomes &lt;, a double quote &#34; and a
    // plus &#43;, and NULL prints as an escaped <nil>.
    EXPECT_EQ(text::htmlValue(got), c.html) << c.expr;
  }
  // NaN compares unequal to itself.
  Value nan = single("'NaN'::float8");
  // 'NaN'::float8 must come back as a double, unlike 'NaN'::numeric above, which stays the string
  // NaN.
  ASSERT_TRUE(std::holds_alternative<double>(nan));
  EXPECT_TRUE(std::isnan(std::get<double>(nan)));
  EXPECT_EQ(text::htmlValue(nan), "NaN");
}

TEST_F(EvaluateTest, ByteaEscapeForm) {
  // With bytea_output=escape the server sends bytea in escape form instead of hex; the delivered
  // bytes must still be the five: A, a zero byte, a backslash, a newline and 0xff.
  dialWith("options='-c bytea_output=escape'");
  EXPECT_EQ(single("'\\x41005c0aff'::bytea"), Value(std::string("A\0\\\n\xff", 5)));
}

TEST_F(EvaluateTest, TimestamptzInNamedZone) {
  // The TimeZone setting makes the server send timestamptz in that zone; the Time carries zone
  // name, abbreviation and offset of its instant, e.g. 10:30 UTC in August is 12:30 at +7200
  // seconds, CEST.
  dialWith("options='-c TimeZone=Europe/Berlin'");
  EXPECT_EQ(single("timestamptz '2015-08-07 10:30:00+00'"),
            Value(makeTime(2015, 8, 7, 12, 30, 0, 0, 7200, "Europe/Berlin", "CEST")));
  // In January the same zone is +0100 CET: 10:30:00.25 UTC becomes 11:30:00.25, and the fraction
  // survives into the RFC 3339 form.
  Value winter = single("timestamptz '2015-01-07 10:30:00.25+00'");
  EXPECT_EQ(text::formatValue(winter), "2015-01-07 11:30:00.25 +0100 CET");
  auto rfc = text::formatRfc3339ForTest(std::get<text::Time>(winter));
  EXPECT_EQ(rfc.value, "2015-01-07T11:30:00.25+01:00");
}

// Instants after the last transition that the zone file lists (2037 on Debian) follow the
// zone's daylight-saving rule, in every row of a result.
TEST_F(EvaluateTest, TimestamptzAfterTheZoneFilesLastTransition) {
  dialWith("options='-c TimeZone=Europe/Amsterdam'");
  // Summer and winter instants in 2050, and a summer one in 2030, must each take the offset and
  // abbreviation of the zone's rule.
  EXPECT_EQ(text::formatValue(single("timestamptz '2050-07-01 12:00:00+02'")), "2050-07-01 12:00:00 +0200 CEST");
  EXPECT_EQ(text::formatValue(single("timestamptz '2050-12-01 12:00:00+01'")), "2050-12-01 12:00:00 +0100 CET");
  EXPECT_EQ(text::formatValue(single("timestamptz '2030-07-01 12:00:00+02'")), "2030-07-01 12:00:00 +0200 CEST");
  // Seven-month steps from 2036 to 2099 give about 109 rows, under the 128 cap, and move through
  // the seasons, so the rule is checked across one whole result.
  auto r = eval("table",
                "SELECT t FROM generate_series(timestamptz '2036-01-15 12:00+00', '2099-12-31', "
                "interval '7 months') t");
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_GT(r.value.rowCount(), 100u);
  for (size_t i = 0; i < r.value.rowCount(); ++i) {
    const Value v = r.value.rowMapForTest(i).at("t");
    ASSERT_TRUE(std::holds_alternative<text::Time>(v));
    const text::Time& t = std::get<text::Time>(v);
    EXPECT_EQ(t.zone(), std::string_view("Europe/Amsterdam")) << text::formatValue(v);
    // Each row's abbreviation must agree with its own offset: +7200 seconds is CEST, any other
    // offset CET.
    EXPECT_EQ(t.abbrev(), std::string_view(t.offset == 7200 ? "CEST" : "CET")) << text::formatValue(v);
  }
  // A second zone checks the same with a North American rule: July 2040 at -0400 EDT, January 2040
  // at -0500 EST.
  dialWith("options='-c TimeZone=America/New_York'");
  EXPECT_EQ(text::formatValue(single("timestamptz '2040-07-01 12:00:00-04'")), "2040-07-01 12:00:00 -0400 EDT");
  EXPECT_EQ(text::formatValue(single("timestamptz '2040-01-01 12:00:00-05'")), "2040-01-01 12:00:00 -0500 EST");
}

TEST_F(EvaluateTest, TimestamptzInUtc) {
  // Under UTC the +02 input moves back two hours: 10:30+02 prints as 08:30 +0000 UTC.
  dialWith("options='-c TimeZone=UTC'");
  EXPECT_EQ(text::formatValue(single("timestamptz '2015-08-07 10:30:00+02'")),
            "2015-08-07 08:30:00 +0000 UTC");
}

TEST_F(EvaluateTest, TimestamptzInZoneUnknownToTimeZoneDatabase) {
  // The server accepts a POSIX zone string that the time-zone database has no entry for.
  dialWith("options='-c TimeZone=JST-9'");
  // In POSIX form JST-9 lies nine hours east of UTC, so 10:30 UTC arrives as 19:30 at +32400
  // seconds; without a database entry, zone and abbreviation print as the bare offset +0900.
  EXPECT_EQ(single("timestamptz '2015-08-07 10:30:00+00'"),
            Value(makeTime(2015, 8, 7, 19, 30, 0, 0, 9 * 3600)));
  EXPECT_EQ(text::formatValue(single("timestamptz '2015-08-07 10:30:00+00'")),
            "2015-08-07 19:30:00 +0900 +0900");
}

TEST_F(EvaluateTest, TableShape) {
  // UNION ALL gives two rows; the columns keep query order a, b, and the integer literals arrive
  // as int64.
  auto r = eval("table", "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r.value.rowCount(), 2u);
  EXPECT_EQ(r.value.rowMapForTest(0), (ResultRow{{"a", int64_t{1}}, {"b", std::string("x")}}));
  EXPECT_EQ(r.value.rowMapForTest(1), (ResultRow{{"a", int64_t{2}}, {"b", std::string("y")}}));
}

TEST_F(EvaluateTest, RowCapAppliesOverLargerLimit) {
  // The query's own LIMIT 500 does not raise the cap: only the first 128 rows in ORDER BY order, 1
  // to 128, are delivered.
  auto r = eval("table", "SELECT g FROM generate_series(1, 1000) g ORDER BY g LIMIT 500");
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.rowCount(), 128u);
  EXPECT_EQ(r.value.rowMapForTest(0).at("g"), Value(int64_t{1}));
  EXPECT_EQ(r.value.rowMapForTest(127).at("g"), Value(int64_t{128}));
}

TEST_F(EvaluateTest, TrimmingRule) {
  struct Case {
    const char* query;
    // err holds the exact message expected, so each case pins which trailing text is cut from the
    // query before it is sent.
    const char* err;  // nullptr: succeeds with one row
  } cases[] = {
      {"SELECT 1 AS n;  \n\n ; \n", nullptr},
      {"SELECT 1 AS n", nullptr},
      {"SELECT 1 AS n;\r\n", "pq: syntax error at or near \";\""},
      {"SELECT 1 AS n\t", nullptr},
      {"SELECT 1 AS n -- the answer", "pq: syntax error at end of input"},
  };
  // Semicolons with spaces and newlines between them are cut from the end, so the first case runs;
  // a carriage return after the semicolon keeps it in and the server fails at ";". A trailing line
  // comment fails at end of input: text follows the query in the statement sent, and the comment
  // hides it.
  for (const auto& c : cases) {
    auto r = eval("table", c.query);
    if (c.err) {
      EXPECT_EQ(r.err.message(), c.err) << c.query;
    } else {
      EXPECT_FALSE(r.err) << c.query << ": " << r.err.message();
      EXPECT_EQ(r.value.rowCount(), 1u);
    }
  }
}

TEST_F(EvaluateTest, NoRowsGivesEmptyResultForEveryType) {
  // A result without rows carries no columns either, though the query selects a, and its JSON form
  // writes null for both lists.
  for (const char* type : {"table", "progress", "ratio"}) {
    auto r = eval(type, "SELECT 1 AS a WHERE false");
    EXPECT_FALSE(r.err) << type << ": " << r.err.message();
    EXPECT_TRUE(r.value.Columns.empty()) << type;
    EXPECT_EQ(r.value.rowCount(), 0u) << type;
    EXPECT_TRUE(r.value.Cells.empty()) << type;
    EXPECT_EQ(marshalResult(r.value).value, "{\"columns\":null,\"rows\":null}");
  }
  // Zero columns and no rows: the column check never runs.
  auto r = eval("table", "SELECT WHERE false");
  // SELECT WHERE false has zero columns, which a table report otherwise refuses; with no rows it
  // succeeds.
  EXPECT_FALSE(r.err) << r.err.message();
}

TEST_F(EvaluateTest, DuplicateColumnNames) {
  // Unnamed expressions both get the server's name ?column?; Columns keeps both, and reading by
  // name gives the second value, 2.
  auto r = eval("table", "SELECT 1, 2");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Columns, (std::vector<std::string>{"?column?", "?column?"}));
  ASSERT_EQ(r.value.rowCount(), 1u);
  EXPECT_EQ(r.value.rowMapForTest(0), (ResultRow{{"?column?", int64_t{2}}}));
}

TEST_F(EvaluateTest, RepeatedNamesKeepEveryCellAndReadTheLast) {
  // Five columns, x and b each named twice, over two rows, so Cells holds ten values in column
  // order.
  auto r = eval("table",
                "SELECT g AS x, 'b' || g AS b, g * 10 AS x, g > 1 AS a, NULL::text AS b "
                "FROM generate_series(1, 2) g");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Columns, (std::vector<std::string>{"x", "b", "x", "a", "b"}));
  ASSERT_EQ(r.value.rowCount(), 2u);
  EXPECT_EQ(r.value.Cells,
            (std::vector<Value>{int64_t{1}, std::string("b1"), int64_t{10}, false, Null{},
                                int64_t{2}, std::string("b2"), int64_t{20}, true, Null{}}));
  // By name, x reads column 2 (g * 10) and b reads column 4 (the NULL), hiding columns 0 and 1; a
  // comes from column 3.
  EXPECT_EQ(r.value.rowMapForTest(1), (ResultRow{{"a", true}, {"b", Null{}}, {"x", int64_t{20}}}));
  // The JSON rows carry one member per distinct name, in byte order a, b, x, while columns lists
  // all five names.
  EXPECT_EQ(marshalResult(r.value).value,
            "{\"columns\":[\"x\",\"b\",\"x\",\"a\",\"b\"],\"rows\":["
            "{\"a\":false,\"b\":null,\"x\":10},{\"a\":true,\"b\":null,\"x\":20}]}");
}

// The table's page texts, read straight from the server's text where they equal it, are what
// appendValue prints for the values the table evaluator delivers: cell by cell, for every
// kind of column, repeated names, edge values of each kind, and the same errors.
TEST_F(EvaluateTest, PageTextsAreThePrintedValues) {
  // Both forms of one table report, compared cell by cell.
  const auto compare = [](const std::string& query) {
    // Runs the same report through both table evaluators: the same error text, or else the same
    // columns, the same row count, one text end per delivered cell, and each cell's text equal to
    // formatValue of that cell's value.
    SCOPED_TRACE(query);
    const Report report("", "test", "table", query);
    auto values = runSync(table(*db, report));
    auto texts = runSync(tableText(*db, report));
    EXPECT_EQ(texts.err.message(), values.err.message());
    // When either form fails, only the messages are compared.
    if (values.err || texts.err) return;
    EXPECT_EQ(texts.value.Columns, values.value.Columns);
    ASSERT_EQ(texts.value.rowCount(), values.value.rowCount());
    ASSERT_EQ(texts.value.Ends.size(), values.value.Cells.size());
    for (size_t i = 0; i < values.value.rowCount(); ++i) {
      for (size_t c = 0; c < values.value.Columns.size(); ++c) {
        EXPECT_EQ(texts.value.cell(i, c), text::formatValue(values.value.row(i)[c]))
            << "row " << i << " column " << c << " (" << values.value.Columns[c] << ")";
      }
    }
  };
  // Each expression becomes a column named c0, c1, and so on of one single-row query, covering
  // edge values of every type at once.
  const char* columns[] = {
      "NULL", "NULL::int", "NULL::timestamptz", "NULL::bytea", "true", "false", "NULL::bool",
      "0::int2", "(-32768)::int2", "7::smallint", "(-2147483648)::int", "2147483647::int",
      "9223372036854775807::bigint", "(-9223372036854775808)::bigint", "100000000000000000::int8",
      "(-123456789012345678)::int8", "1.5::real", "0.1::real", "'NaN'::real", "0.1::float8",
      "1e6::float8", "(-1e-7)::float8", "'-Infinity'::float8", "'NaN'::float8",
      "1.50::numeric", "(-0.000)::numeric", "'NaN'::numeric", "1e30::numeric", "''::text",
      "'a<b & \"c\"'::text", "'ab'::char(3)", "'nm'::name", "'{\"a\": 1}'::json",
      "'00000000-0000-0000-0000-000000000001'::uuid", "interval '1 day 02:00'", "ARRAY[1,2]",
      "''::bytea", "'\\x41420a'::bytea", "'\\x00ff'::bytea", "'Caf\u00e9'::text",
      "date '2015-08-07'", "date '0044-03-15 BC'", "date '10000-01-01'", "'infinity'::date",
      "timestamp '2015-08-07 10:30:00.5'", "timestamp '1999-12-31 23:59:59.999999'",
      "'-infinity'::timestamp", "timestamptz '2015-08-07 10:30:00.25+02'",
      "timestamptz '1850-01-01 00:00:00+00'", "'infinity'::timestamptz", "time '23:59:59.25'",
      "timetz '10:30:00-03:30'", "'(1,2)'::point", "B'101'::bit(3)",
  };
  std::string all = "SELECT ";
  for (size_t i = 0; i < std::size(columns); ++i) {
    if (i) all += ", ";
    all += std::string(columns[i]) + " AS c" + std::to_string(i);
  }
  compare(all);
  // Each zone is dialled afresh, so timestamptz and its casts to date, timestamp and timetz are
  // sent in that zone; the instants sit on both sides of the 2015 European changes, far in the
  // past and future, and before year 1.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"}) {
    dialWith(std::string("options='-c TimeZone=") + zone + "'");
    compare("SELECT t, t::date AS d, t::timestamp AS ts, t::timetz AS tz "
            "FROM unnest(ARRAY[timestamptz '2015-03-29 00:30:00+00', '2015-03-29 01:30:00+00', "
            "'2015-10-25 00:59:59+00', '1850-01-01 00:00:00+00', '2040-07-01 12:00:00.5+00', "
            "'0001-01-01 00:00:00+00'::timestamptz - interval '10 years']) t");
  }
  // Back to the server's default settings for the remaining checks.
  dialWith("");
  // Repeated names keep every cell, 128 rows of several kinds at the cap, and bytea in the
  // escape form.
  compare("SELECT g AS x, 'b' || g AS b, g * 10 AS x, g > 1 AS a, NULL::text AS b "
          "FROM generate_series(1, 3) g");
  // 500 generated rows are cut to 128 by both evaluators, so the cap has to agree between the two
  // forms as well.
  compare("SELECT g AS n, md5(g::text) AS h, timestamptz '2015-08-07 10:30:00.123456+02' + "
          "g * interval '1 minute' AS t, g / 7.0 AS q, g::float4 / 3 AS f "
          "FROM generate_series(1, 500) g");
  // The server's escape text differs from the bytes it stands for, yet both forms must still agree
  // cell by cell.
  dialWith("options='-c bytea_output=escape'");
  compare("SELECT '\\x00ff5c41'::bytea AS b, ''::bytea AS e, 'a\\\\b'::bytea AS s");
  dialWith("");
  // The same failures: the type, no columns, the server's error, no rows.
  for (const char* query : {"SELECT FROM generate_series(1, 2)", "SELECT * FROM no_such_table",
                            "SELECT 1/(g-3) FROM generate_series(1, 5) g",
                            "SELECT 1 AS a WHERE false", "SELECT WHERE false"}) {
    // Each failure must give the same message in both forms: no columns, an unknown relation,
    // division by zero in the third row, and the two queries without rows.
    compare(query);
  }
  // tableText checks the report type itself, with the same message as table.
  auto wrongType = runSync(tableText(*db, Report("", "test", "ratio", "SELECT 1")));
  EXPECT_EQ(wrongType.err.message(), "This report is not of type table");
}

TEST_F(EvaluateTest, TimestamptzAcrossZoneChangesInOneResult) {
  // Instants on both sides of two offset changes, forwards and backwards in one result: each
  // carries the abbreviation and offset of its own instant.
  dialWith("options='-c TimeZone=Europe/Berlin'");
  // WITH ORDINALITY ORDER BY i keeps the array order, and with one column Cells is the rows in
  // that order.
  auto r = eval("table",
                "SELECT t FROM unnest(ARRAY[timestamptz '2015-03-29 00:30:00+00', "
                "'2015-03-29 01:30:00+00', '2015-03-29 00:59:59.5+00', '2015-10-25 00:59:59+00', "
                "'2015-10-25 01:00:00+00', '1850-01-01 00:00:00+00', '2015-03-29 01:00:00+00']) "
                "WITH ORDINALITY AS u(t, i) ORDER BY i");
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<std::string> got;
  for (const auto& v : r.value.Cells) got.push_back(text::formatValue(v));
  // 00:30 UTC on 29 March is before the 01:00 UTC switch and prints 01:30 CET; 01:30 UTC is after
  // it and prints 03:30 CEST. 1850 predates standard time and takes the local mean offset, +0053
  // LMT.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2015-03-29 01:30:00 +0100 CET",
                     "2015-03-29 03:30:00 +0200 CEST",
                     "2015-03-29 01:59:59.5 +0100 CET",
                     "2015-10-25 02:59:59 +0200 CEST",
                     "2015-10-25 02:00:00 +0100 CET",
                     "1850-01-01 00:53:28 +0053 LMT",
                     "2015-03-29 03:00:00 +0200 CEST",
                 }));
}

TEST_F(EvaluateTest, Messages) {
  struct Case {
    const char* type;
    const char* query;
    const char* err;
  } cases[] = {
      {"Table", "SELECT 1", "Unknown type"},
      {"", "SELECT 1", "Unknown type"},
      {"table", "SELECT FROM generate_series(1, 2)",
       "Table report results have to have at least 1 column (was 0)"},
      {"table", "SELECT * FROM no_such_table", "pq: relation \"no_such_table\" does not exist"},
      {"table", "SELECT 1/(g-3) FROM generate_series(1, 5) g", "pq: division by zero"},
      {"progress", "SELECT now()", "Progress report results have to have at least 2 columns (was 1)"},
      {"progress", "SELECT '2015-08-07'::text, 1",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT 5, 1",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), NULL::int",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), true",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), 'abc'",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), ' 1'",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), '1,000'",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), '1e999'",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"progress", "SELECT now(), '0x10'",
       "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>"},
      {"ratio", "SELECT 'a'", "Ratio report results have to have exactly 2 columns (was 1)"},
      {"ratio", "SELECT 'a', 1, 2", "Ratio report results have to have exactly 2 columns (was 3)"},
      {"ratio", "SELECT 'a', NULL::int", "Ratio report results have to be of format <string, numeric>"},
      {"ratio", "SELECT 'a', 'many'", "Ratio report results have to be of format <string, numeric>"},
      {"ratio", "SELECT 'a', now()", "Ratio report results have to be of format <string, numeric>"},
      {"ratio", "SELECT date '2015-08-07' AS d, 1",
       "cannot read column 0 (\"d\"): a time.Time value does not convert to string"},
      {"ratio", "SELECT NULL AS l, 1",
       "cannot read column 0 (\"l\"): a null value does not convert to string"},
      {"ratio", "SELECT NULL AS l, 'x'",
       "cannot read column 0 (\"l\"): a null value does not convert to string"},
  };
  // Type names match case-sensitively. Progress needs a time, then numbers, where text counts only
  // in forms like -1e3, not ' 1', '1,000', '0x10' or the out-of-range '1e999'; NULL and booleans
  // are refused. Ratio needs exactly two columns, and an unconvertible label is reported with its
  // column index and name even when the value would fail too.
  for (const auto& c : cases) {
    auto r = eval(c.type, c.query);
    EXPECT_EQ(r.err.message(), c.err) << c.type << ": " << c.query;
  }
}

TEST_F(EvaluateTest, EvaluatorsCheckTheirOwnType) {
  // The report is retyped between calls, so each evaluator is handed a report of another type and
  // must refuse it with its own message.
  Report rep("", "n", "ratio", "SELECT 1");
  EXPECT_EQ(runSync(table(*db, rep)).err.message(), "This report is not of type table");
  EXPECT_EQ(runSync(progress(*db, rep)).err.message(), "This report is not of type progress");
  rep.Type = "table";
  EXPECT_EQ(runSync(ratio(*db, rep)).err.message(), "This report is not of type ratio");
}

TEST_F(EvaluateTest, ProgressValues) {
  // Every value column comes back as a double whatever its type: 1::int is 1.0, 3.25::numeric is
  // 3.25 and the text -1e3 is -1000.0; the first column stays a Time.
  auto r = eval("progress",
                "SELECT date '2015-08-07' AS t, 1::int AS i, 2::bigint AS b, 0.5::real AS r, "
                "2.5::float8 AS d, 3.25::numeric AS n, '-1e3'::text AS s");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Columns, (std::vector<std::string>{"t", "i", "b", "r", "d", "n", "s"}));
  ASSERT_EQ(r.value.rowCount(), 1u);
  EXPECT_EQ(r.value.rowMapForTest(0), (ResultRow{{"t", makeTime(2015, 8, 7, 0, 0, 0, 0, 0)},
                                        {"i", 1.0},
                                        {"b", 2.0},
                                        {"r", 0.5},
                                        {"d", 2.5},
                                        {"n", 3.25},
                                        {"s", -1000.0}}));
  // timestamp and timestamptz are accepted as the time column as well as date.
  for (const char* first : {"timestamp '2015-08-07 10:00'", "timestamptz '2015-08-07 10:00+00'"}) {
    auto ok = eval("progress", std::string("SELECT ") + first + ", 1");
    EXPECT_FALSE(ok.err) << first << ": " << ok.err.message();
  }
}

TEST_F(EvaluateTest, ProgressValueColumnNamedLikeTimeColumn) {
  // Both columns are named x; the shape check goes by position, so the date passes as time and the
  // number as value, while by name x reads 4.0.
  auto r = eval("progress", "SELECT date '2015-08-07' AS x, 4 AS x");
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.rowCount(), 1u);
  EXPECT_EQ(r.value.rowMapForTest(0), (ResultRow{{"x", 4.0}}));
}

TEST_F(EvaluateTest, NanAndInfinityAccepted) {
  // NaN and infinities in numeric, float8 and text form pass the progress check and arrive as
  // doubles; the text forms nan and -inf are read too.
  auto r = eval("progress",
                "SELECT date '2015-08-07' AS t, 'NaN'::numeric AS a, 'Infinity'::float8 AS b, "
                "'-inf'::text AS c, 'nan' AS d");
  ASSERT_FALSE(r.err) << r.err.message();
  const ResultRow row = r.value.rowMapForTest(0);
  EXPECT_TRUE(std::isnan(std::get<double>(row.at("a"))));
  EXPECT_EQ(std::get<double>(row.at("b")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(row.at("c")), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(std::get<double>(row.at("d"))));
  // JSON cannot hold these values, so the chart data is the error comment; members are written in
  // byte order and the first, a, holds NaN, which is the value the message names.
  EXPECT_EQ(resultScriptJson(r.value), " /* json: unsupported value: NaN */null ");

  // A ratio value of +Infinity is accepted as well and gives the +Inf comment.
  auto ratioRes = eval("ratio", "SELECT 'a', 'Infinity'::float8");
  ASSERT_FALSE(ratioRes.err) << ratioRes.err.message();
  EXPECT_EQ(resultScriptJson(ratioRes.value), " /* json: unsupported value: +Inf */null ");
}

// A number sent as text reads as strtod reads it, to the last bit: halfway cases, long
// mantissas, subnormals and underflow to zero, signs and bare points; beyond the range of a
// double it is no number.
TEST_F(EvaluateTest, NumbersInTextReadAsStrtodReadsThem) {
  const char* texts[] = {"0.1", "0.30000000000000004", "9007199254740993", "2.5e-3", "-0", "+0",
                         "-0.0", "+1.5", ".5", "5.", "-.25e+2", "123456789012345678901234567890",
                         "1.00000000000000011102230246251565404236316680908203125",
                         "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324",
                         "2.4703282292062327e-324", "1e-320", "1e-400", "-1e-400",
                         "1.7976931348623157e308", "1.7976931348623158e308", "000123.4500",
                         "1E5", "7e0"};
  // Each text forms one row of a ratio query, as label and as value, joined by UNION ALL; 25 rows
  // stay under the 128 cap.
  std::string query;
  for (const char* t : texts) {
    if (!query.empty()) query += " UNION ALL ";
    query += std::string("SELECT '") + t + "' AS l, '" + t + "'::text AS v";
  }
  auto r = eval("ratio", query);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.rowCount(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    const double want = std::strtod(texts[i], nullptr);
    const double got = std::get<double>(r.value.row(i)[1]);
    // memcmp compares the bit patterns, so -0 and +0 differ and every last-bit rounding must match
    // strtod.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << texts[i] << ": " << got << " " << want;
  }
  // Each of these is no number: past the double range, empty, NULL, surrounded by a space, a hex
  // float, or incomplete; both chart types must refuse them with their format message.
  for (const char* t : {"'1.7976931348623159e308'", "'-1e309'", "'1e99999'", "''", "NULL::text",
                        "NULL::numeric", "' 1'", "'1 '", "'0x1p3'", "'1e'", "'.'", "'-'"}) {
    EXPECT_EQ(eval("ratio", std::string("SELECT 'a', ") + t + "::text").err.message(),
              "Ratio report results have to be of format <string, numeric>")
        << t;
    // In progress the bad text sits in the second value column, after a valid 1, so every value
    // column is checked.
    EXPECT_EQ(eval("progress", std::string("SELECT now(), 1, ") + t).err.message(),
              "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>")
        << t;
  }
  // The same texts in columns of their own kinds, and a numeric column.
  auto kinds = eval("progress", "SELECT now() AS t, 2.50::numeric AS n, '7'::varchar AS v, "
                                "'-1e3'::name AS m, 4 AS i");
  // varchar and name are read like text, numeric by its value and a plain integer becomes 4.0.
  ASSERT_FALSE(kinds.err) << kinds.err.message();
  EXPECT_EQ(kinds.value.row(0)[1], Value(2.5));
  EXPECT_EQ(kinds.value.row(0)[2], Value(7.0));
  EXPECT_EQ(kinds.value.row(0)[3], Value(-1000.0));
  EXPECT_EQ(kinds.value.row(0)[4], Value(4.0));
}

TEST_F(EvaluateTest, RatioLabelConversions) {
  struct Case {
    const char* label;
    const char* want;
  } cases[] = {
      {"42", "42"},
      {"-7::bigint", "-7"},
      {"true", "true"},
      {"false", "false"},
      {"1000000::float8", "1e+06"},
      {"100000::float8", "100000"},
      {"0.5::real", "0.5"},
      {"'text'", "text"},
      {"2.50::numeric", "2.50"},
      {"'\\x6869'::bytea", "hi"},
  };
  for (const auto& c : cases) {
    // The label becomes a string by its own type: 1e6::float8 as 1e+06 while 100000 stays 100000,
    // numeric with its scale (2.50), booleans as words and bytea as its bytes ('\x6869' is hi).
    auto r = eval("ratio", std::string("SELECT ") + c.label + " AS l, 1 AS v");
    ASSERT_FALSE(r.err) << c.label << ": " << r.err.message();
    ASSERT_EQ(r.value.rowCount(), 1u);
    EXPECT_EQ(r.value.rowMapForTest(0), (ResultRow{{"l", std::string(c.want)}, {"v", 1.0}})) << c.label;
  }
  // When label and value share a name, the value column wins by name and reads 2.0.
  auto same = eval("ratio", "SELECT 'a' AS x, 2 AS x");
  ASSERT_FALSE(same.err) << same.err.message();
  EXPECT_EQ(same.value.rowMapForTest(0), (ResultRow{{"x", 2.0}}));
}

TEST_F(EvaluateTest, ChartJson) {
  // Two hourly rows: a zone-free timestamp becomes RFC 3339 text ending in Z, g * 0.5 becomes a
  // plain number, and the column name A< needs escaping.
  auto r = eval("progress",
                "SELECT timestamp '2015-08-07 10:30:00' + g * interval '1 hour' AS t, g * 0.5 AS b, "
                "g AS \"A<\" FROM generate_series(0, 1) g");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(resultScriptJson(r.value),
            "{\"columns\":[\"t\",\"b\",\"A\\u003c\"],\"rows\":["
            "{\"A\\u003c\":0,\"b\":0,\"t\":\"2015-08-07T10:30:00Z\"},"
            "{\"A\\u003c\":1,\"b\":0.5,\"t\":\"2015-08-07T11:30:00Z\"}]}");
  // Year 10000 is a valid date for the server and the evaluator, but JSON times stop at 9999, so
  // the chart data is the error comment.
  auto far = eval("progress", "SELECT date '10000-01-01', 1");
  ASSERT_FALSE(far.err) << far.err.message();
  EXPECT_EQ(resultScriptJson(far.value),
            " /* json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
            "outside of range [0,9999] */null ");
}

// A chart report's data written straight from the server's text where the text fixes it is
// resultScriptJson of the values the evaluator delivers: the same columns, row count, JSON
// (or the comment of JSON that failed) and errors, over columns of every kind that may stand
// in a chart, NULLs, repeated names, zones, values at and past the edges of the direct way,
// and every failure.
TEST_F(EvaluateTest, ChartDataIsTheJsonOfTheValues) {
  // Compares chartData with Evaluate followed by resultScriptJson: the same error text, or else
  // the same columns, row count and JSON, byte for byte.
  const auto compare = [](const std::string& type, const std::string& query) {
    SCOPED_TRACE(type + ": " + query);
    const Report report("", "test", type, query);
    auto values = runSync(Evaluate(*db, report));
    auto chart = runSync(chartData(*db, report));
    EXPECT_EQ(chart.err.message(), values.err.message());
    if (values.err || chart.err) return;
    EXPECT_EQ(chart.value.Columns, values.value.Columns);
    EXPECT_EQ(chart.value.RowCount, values.value.rowCount());
    EXPECT_EQ(chart.value.Json, resultScriptJson(values.value));
  };
  // Numbers of every kind, in forms the direct way takes and forms it leaves.
  const char* numbers[] = {
      "1", "(-7)::int2", "2147483647::int4", "9007199254740993::int8", "(-123456789012345)::int8",
      "1234567", "0.5::real", "0.1::real", "1e-40::real", "0.1::float8", "1e6::float8",
      "1e15::float8", "1e16::float8", "(-1e-7)::float8", "1.7976931348623157e308::float8",
      "4.9e-324::float8", "(-0)::float8", "0::float8", "1.50::numeric", "(-0.000)::numeric",
      "123456789.123456789::numeric", "1e30::numeric", "0.000001::numeric", "1e-301::numeric",
      "'-1e3'::text", "'  7'::text", "'5.'::text", "'.5'::varchar", "'+2'::text", "'1E5'::name",
      "'000123.4500'::text", "'1e-400'::text", "'nan'::text", "'Infinity'::float8",
      "'NaN'::numeric", "NULL::int", "NULL::numeric", "NULL::float8", "NULL", "true",
      "'\\x31'::bytea", "now()", "'1 day'::interval", "''::text",
  };
  // Both chart types see each number; the refused ones, such as NULL, true, now() or an interval,
  // must fail with the same message through both paths.
  for (const char* n : numbers) {
    compare("progress", std::string("SELECT timestamp '2015-08-07 10:30:00' AS t, ") + n + " AS v");
    compare("ratio", std::string("SELECT 'label' AS l, ") + n + " AS v");
  }
  // Labels of every kind.
  for (const char* l : {"'text'", "'a<b & \"c\" \u2028'::text", "''::text", "NULL::text", "NULL",
                        "42", "(-7)::bigint", "true", "1e6::float8", "0.1::real", "2.50::numeric",
                        "'\\x6869'::bytea", "'\\xff'::bytea", "'nm'::name", "'ab'::char(4)",
                        "date '2015-08-07'", "now()", "ARRAY[1]", "E'\\xff'::text"}) {
    // Labels that are not strings, NULLs and a bytea label whose byte is not UTF-8 must give the
    // same JSON or the same error through both paths.
    compare("ratio", std::string("SELECT ") + l + " AS l, 1.5 AS v");
  }
  // Times of every kind and form, in several zones.
  const char* times[] = {
      "date '2015-08-07'", "date '2016-02-29'", "date '0044-03-15 BC'", "date '10000-01-01'",
      "'infinity'::date", "timestamp '2015-08-07 10:30:00.5'", "timestamp '1999-12-31 23:59:59.999999'",
      "timestamp '2015-08-07 10:30:00.000001'", "'-infinity'::timestamp",
      "timestamptz '2015-08-07 10:30:00.25+02'", "timestamptz '2015-03-29 01:30:00+00'",
      "timestamptz '2015-10-25 00:59:59+00'", "timestamptz '1850-01-01 00:00:00+00'",
      "timestamptz '2040-07-01 12:00:00.5+00'", "timestamptz '9999-12-31 23:59:59+00'",
      "time '10:30:00'", "timetz '10:30:00-03:30'", "NULL::timestamptz", "NULL", "'2015-08-07'::text",
      "1",
  };
  // Each zone is dialled afresh; the times cover every kind of time column, infinities, year 10000
  // and BC instants, plus first columns that are no time and must be refused alike.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"}) {
    dialWith(std::string("options='-c TimeZone=") + zone + "'");
    for (const char* t : times) compare("progress", std::string("SELECT ") + t + " AS t, 1 AS v");
    // Several rows in one result cross the 2015 changes and year 1, so offsets must agree row by
    // row.
    compare("progress",
            "SELECT t, 1.5 AS v FROM unnest(ARRAY[timestamptz '2015-03-29 00:30:00+00', "
            "'2015-03-29 01:30:00+00', '2015-10-25 00:59:59+00', '0001-01-01 00:00:00+00'::timestamptz "
            "- interval '10 years', '2040-07-01 12:00:00.5+00']) t");
  }
  dialWith("");
  // Repeated names (a shadowed value still has to read; a NaN it holds is not printed),
  // names that need escaping, 128 rows at the cap, and failures in later rows.
  compare("progress", "SELECT date '2015-08-07' AS x, 4 AS x");
  // The first v holds NaN but the second v hides it, so the JSON holds 2; the next line swaps them
  // so the NaN is the value written.
  compare("progress", "SELECT timestamptz '2015-08-07 10:30:00.25+02' AS t, 'NaN'::float8 AS v, 2 AS v");
  compare("progress", "SELECT timestamptz '2015-08-07 10:30:00.25+02' AS t, 2 AS v, 'NaN'::float8 AS v");
  compare("progress", "SELECT timestamptz '2015-08-07 10:30:00.25+02' AS t, 'x'::text AS v, 2 AS v");
  // By name t reads 2, so the year-10000 date is never written.
  compare("progress", "SELECT date '10000-01-01' AS t, 2 AS t");
  // Two failures meet in one row, the year-10000 time under b and NaN under c; both paths must
  // report the same one.
  compare("progress", "SELECT date '10000-01-01' AS b, 2 AS a, 'NaN'::float8 AS c");
  compare("ratio", "SELECT 'a' AS x, 2 AS x");
  // Both paths must agree on whether a NULL label hidden by the value's name still fails.
  compare("ratio", "SELECT NULL::text AS x, 2 AS x");
  // g = 120 lies within the 128 delivered rows, so its NaN reaches the JSON; column names with <
  // and a non-ASCII letter go through the same writing.
  compare("progress", "SELECT timestamptz '2015-08-07 10:30:00.123456+02' + g * interval '1 minute' "
                      "AS \"t<\", g / 7.0 AS q, g::float4 / 3 AS f, g * 1000 AS \"\u00e9\", "
                      "CASE WHEN g = 120 THEN 'NaN'::float8 ELSE g END AS n "
                      "FROM generate_series(1, 500) g");
  compare("progress", "SELECT timestamp '2015-08-07' + g * interval '1 hour' AS t, "
                      "CASE WHEN g = 100 THEN 'NaN'::float8 ELSE g END AS n FROM generate_series(1, 500) g");
  // A NULL in row 100 fails the value check in a later row, after 99 good rows, and both paths
  // must fail alike.
  compare("progress", "SELECT timestamp '2015-08-07' + g * interval '1 hour' AS t, "
                      "CASE WHEN g = 100 THEN NULL ELSE g END AS n FROM generate_series(1, 500) g");
  // 500 ratio rows cut to 128, with numeric sizes such as 1.5.
  compare("ratio", "SELECT 'share ' || g AS label, (g % 11) + 0.5 AS size FROM generate_series(1, 500) g");
  // A NULL label in row 50 of 100.
  compare("ratio", "SELECT CASE WHEN g = 50 THEN NULL ELSE g::text END AS l, g AS v "
                   "FROM generate_series(1, 100) g");
  // +Infinity in row 3 passes the value check and fails only the JSON.
  compare("ratio", "SELECT g::text AS l, CASE WHEN g = 3 THEN 'Infinity'::float8 ELSE g END AS v "
                   "FROM generate_series(1, 5) g");
  // The shape failures, no rows, the server's errors, and other types.
  for (const char* type : {"progress", "ratio"}) {
    for (const char* q : {"SELECT 1 AS a", "SELECT 'a', 1, 2", "SELECT FROM generate_series(1, 2)",
                          "SELECT timestamptz '2015-08-07 10:30:00.25+02' AS t, 1 AS v WHERE false", "SELECT * FROM no_such_table",
                          "SELECT timestamptz '2015-08-07 10:30:00.25+02' AS t, 1/(g-3) AS v FROM generate_series(1, 5) g"}) {
      // Shape failures, a query without rows, an unknown relation and division by zero in the
      // third row, for both chart types.
      compare(type, q);
    }
  }
  // chartData takes only progress and ratio; table and any other name are unknown to it.
  for (const char* type : {"table", "pie"}) {
    const Report report("", "test", type, "SELECT 'a', 1");
    EXPECT_EQ(runSync(chartData(*db, report)).err.message(), "Unknown type") << type;
  }
}

TEST_F(EvaluateTest, MultiStatementRefusedAndExtraStatementNotRun) {
  // The process id keeps the table name apart from other runs, so the check below sees only what
  // this query could have created.
  const std::string table = "merovane_escape_" + std::to_string(getpid());
  // The query closes a parenthesis it never opened and ends in an unclosed subquery, so it parses
  // only with text around it; as sent it holds three statements, which the server refuses in one
  // prepared statement.
  auto r = eval("table", "SELECT 1) xs; CREATE TABLE " + table + " (x int); SELECT * FROM (SELECT 1");
  EXPECT_EQ(r.err.message(), "pq: cannot insert multiple commands into a prepared statement");
  // to_regclass gives NULL for a relation that does not exist, so t shows the CREATE TABLE never
  // ran.
  EXPECT_EQ(adminQuery("SELECT to_regclass('" + table + "') IS NULL"), "t");
}

TEST_F(EvaluateTest, ConcurrentEvaluationsStayWithinPoolLimits) {
  // Twenty evaluations on one context run by four threads compete for the pool at once.
  constexpr int kEvaluations = 20;
  // Each evaluation counts the server connections carrying this process's application name while
  // it runs; pg_sleep(0.02) holds its connection so the evaluations overlap.
  const std::string count =
      "SELECT count(*) AS n, pg_sleep(0.02)::text AS s FROM pg_stat_activity WHERE application_name = '" +
      appName() + "'";
  boost::asio::io_context ioc;
  std::atomic<int> done{0}, failed{0}, maxSeen{0};
  for (int i = 0; i < kEvaluations; ++i) {
    boost::asio::co_spawn(ioc, Evaluate(*db, Report("", "n", "table", count)),
                          [&](std::exception_ptr, Result<ReportResult> r) {
                            ++done;
                            if (r.err || r.value.rowCount() != 1) {
                              ++failed;
                              return;
                            }
                            // count(*) arrives as int64; it includes the connection running the
                            // evaluation, so it is at least 1.
                            int n = static_cast<int>(std::get<int64_t>(r.value.rowMapForTest(0).at("n")));
                            int prev = maxSeen.load();
                            // Raises maxSeen to n unless another thread already stored a larger
                            // value; a failed exchange reloads prev, so the loop ends once n is no
                            // longer larger.
                            while (n > prev && !maxSeen.compare_exchange_weak(prev, n)) {
                            }
                          });
  }
  std::vector<std::thread> threads;
  // ioc.run() returns in each thread once all twenty evaluations have completed.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kEvaluations);
  EXPECT_EQ(failed.load(), 0);
  // No more than three connections under this name may be open at once, however many evaluations
  // wait.
  EXPECT_LE(maxSeen.load(), 3);
  EXPECT_GE(maxSeen.load(), 1);
  pg::PoolStats st = db->stats();
  // Afterwards nothing waits, no connection is in use, and at most one stays idle.
  EXPECT_LE(st.idle, 1);
  EXPECT_EQ(st.open, st.idle);
  EXPECT_EQ(st.waiting, 0);
}

// Reports of every type through a real PgBouncer that refuses the service's connection
// settings: values whose text those settings decide (dates, times with zones, real and double
// precision) come out as they do on a direct connection.
TEST(EvaluateThroughPooler, EveryTypeReadsAsDirectly) {
  // The PG* variables name the server that both the direct connection and the pooler reach.
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  pg::testing::Bouncer bouncer(
      {{"reports", pg::testing::envOr("PGUSER", "postgres"), pg::testing::envOr("PGPASSWORD", "")}});
  const std::vector<std::pair<std::string, std::string>> reports = {
      {"table",
       "SELECT date '2015-08-07' AS d, timestamp '2015-08-07 10:30:00.5' AS ts, "
       "timestamptz '2015-08-07 10:30:00+02' AS tz, real '0.1' AS r, double precision '0.1' AS f, "
       "date '08/13/2015' AS mdy, time with time zone '10:30:00+02' AS tt"},
      {"progress",
       "SELECT timestamptz '2015-08-06 00:00:00+00' + g * interval '1 day' AS day, "
       "g * real '0.1' AS a, g * double precision '0.1' AS b FROM generate_series(1, 3) AS g"},
      {"ratio", "SELECT 'r' || g AS label, g * double precision '0.1' AS share FROM generate_series(1, 3) AS g"},
  };
  // Dials the given connection, runs the three reports in order and collects each chart JSON or
  // error text, or a single dial error; each call replaces the shared pool.
  auto evaluateAll = [&](const std::string& conninfo) {
    std::vector<std::string> out;
    if (Error e = openPool(conninfo)) return std::vector<std::string>{"dial: " + e.message()};
    for (const auto& [type, query] : reports) {
      auto r = eval(type, query);
      out.push_back(r.err ? "error: " + r.err.message() : resultScriptJson(r.value));
    }
    return out;
  };
  // The direct run is the reference; the pooled run must give identical strings for every report.
  const auto direct = evaluateAll("");
  const auto through = evaluateAll(bouncer.conninfo("reports"));
  closePool();
  // A dial failure leaves a single entry, which the message prints.
  ASSERT_EQ(through.size(), 3u) << through[0];
  EXPECT_EQ(through, direct);
  // 08/13/2015 must read as 13 August through the pooler as it does directly.
  EXPECT_NE(through[0].find("\"mdy\":\"2015-08-13T00:00:00Z\""), std::string::npos) << through[0];
  // A real is read at single precision, then printed as the double it is.
  EXPECT_NE(through[0].find("\"r\":0.10000000149011612,"), std::string::npos) << through[0];
}

TEST(ResultJson, MembersAndOrder) {
  // Built by hand, without a server: three columns and two rows of six cells.
  ReportResult r;
  r.Columns = {"b", "a", "B"};
  r.Cells = {1.5, std::string("x"), makeTime(2015, 8, 7, 10, 30, 0, 0, 0),
             1e6, std::string("</script>"), makeTime(2015, 8, 7, 10, 30, 0, 500000000, 7200)};
  EXPECT_EQ(resultScriptJson(r),
            "{\"columns\":[\"b\",\"a\",\"B\"],\"rows\":["
            "{\"B\":\"2015-08-07T10:30:00Z\",\"a\":\"x\",\"b\":1.5},"
            "{\"B\":\"2015-08-07T10:30:00.5+02:00\",\"a\":\"\\u003c/script\\u003e\",\"b\":1e+06}]}");
  // An empty result writes null for both lists.
  EXPECT_EQ(resultScriptJson(ReportResult{}), "{\"columns\":null,\"rows\":null}");
  r.Cells[3] = -std::numeric_limits<double>::infinity();  // row 1, column "b"
  // The error comment wraps the encoder's message, which marshalResult returns as it is.
  EXPECT_EQ(resultScriptJson(r), " /* json: unsupported value: -Inf */null ");
  EXPECT_EQ(marshalResult(r).err.message(), "json: unsupported value: -Inf");
}

TEST(ResultJson, RepeatedNamesGiveOneMemberWithTheLastValue) {
  ReportResult r;
  // x reads column 5, b column 4 and a column 3, so row 0 gives a true, b b2 and x 3.
  r.Columns = {"x", "b", "x", "a", "b", "x"};
  r.Cells = {int64_t{1}, std::string("b1"), int64_t{2}, true, std::string("b2"), int64_t{3},
             int64_t{4}, std::string("c1"), int64_t{5}, false, Null{}, 2.5};
  EXPECT_EQ(resultScriptJson(r),
            "{\"columns\":[\"x\",\"b\",\"x\",\"a\",\"b\",\"x\"],\"rows\":["
            "{\"a\":true,\"b\":\"b2\",\"x\":3},{\"a\":false,\"b\":null,\"x\":2.5}]}");
  // A value JSON cannot hold under a name that a later column hides is never written.
  r.Cells[0] = std::nan("");
  // Cells[0] is row 0's first x, hidden by column 5, so its NaN is never encoded.
  EXPECT_FALSE(marshalResult(r).err);
  // Cells[5] is row 0's last x, the one written, so the NaN now fails the encoding.
  r.Cells[5] = std::nan("");
  EXPECT_EQ(marshalResult(r).err.message(), "json: unsupported value: NaN");
}

TEST(ResultLayout, NameAndMemberColumns) {
  struct Case {
    std::vector<std::string> columns;
    // names and members are the results nameColumns and memberColumns must give for columns.
    std::vector<size_t> names, members;
  } cases[] = {
      {{}, {}, {}},
      {{"a"}, {0}, {0}},
      {{"b", "a"}, {0, 1}, {1, 0}},
      {{"x", "x"}, {1, 1}, {1}},
      {{"x", "b", "x", "a", "b", "x"}, {5, 4, 5, 3, 4, 5}, {3, 4, 5}},
      // Byte order: upper case before lower case, a prefix before its extensions.
      {{"ab", "B", "a", "\xC3\xA9", "B"}, {0, 4, 2, 3, 4}, {4, 2, 0, 3}},
  };
  // For {ab, B, a, é, B} both B columns read column 4; in byte order B (0x42) precedes a, a
  // precedes its extension ab, and é starts with byte 0xC3, above every ASCII byte, so members are
  // 4, 2, 0, 3.
  for (const auto& c : cases) {
    ReportResult r;
    r.Columns = c.columns;
    EXPECT_EQ(r.nameColumns(), c.names) << c.columns.size();
    EXPECT_EQ(r.memberColumns(), c.members) << c.columns.size();
  }
}

TEST(ResultLayout, RowsAndRowMaps) {
  ReportResult r;
  // A default result has no columns and therefore no rows, whatever Cells holds.
  EXPECT_EQ(r.rowCount(), 0u);
  r.Columns = {"p", "q", "p"};
  r.Cells = {int64_t{1}, std::string("one"), int64_t{2}, int64_t{3}, std::string("two"), Null{}};
  // Six cells over three columns make two rows; row 1 starts at cell 3.
  ASSERT_EQ(r.rowCount(), 2u);
  EXPECT_EQ(r.row(1)[0], Value(int64_t{3}));
  EXPECT_EQ(r.row(1)[1], Value(std::string("two")));
  // p is read from column 2 in each row: 2 in row 0 and NULL in row 1.
  EXPECT_EQ(r.rowMapForTest(0), (ResultRow{{"p", int64_t{2}}, {"q", std::string("one")}}));
  EXPECT_EQ(r.rowMapForTest(1), (ResultRow{{"p", Null{}}, {"q", std::string("two")}}));
}

TEST(EvaluateWithClosedPool, FailsCleanly) {
  // The pool is dialled and then closed before the evaluation, which must end with an error rather
  // than a result.
  ASSERT_FALSE(openPool("application_name=" + appName()));
  db->close();
  auto r = eval("table", "SELECT 1");
  EXPECT_TRUE(r.err);
  // This test has no fixture, so it closes the shared pool itself, as TearDown does for the
  // others.
  closePool();
}

}  // namespace
}  // namespace merovane
