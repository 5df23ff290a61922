// The JSON form of reports: exact bytes written, every text carried through a round trip,
// and clear refusals, with line and column, of anything that is not a list of reports.

#include "storetool/reports_json.h"

#include <gtest/gtest.h>

namespace merovane::storetool {
namespace {

// Builds a ReportText by moving each argument in, so the case lists below stay short.
ReportText R(std::string name, std::string type, std::string query) {
  return ReportText{std::move(name), std::move(type), std::move(query)};
}

TEST(ReportsJson, WritesAFixedForm) {
  auto json = reportsToJson({R("Sales \"EU\"", "table", "SELECT 1\n\tFROM t -- \\ é €\x01\x7f"),
                             R("Z", "ratio", "")});
  ASSERT_FALSE(json.err);
  EXPECT_EQ(json.value,
            "[\n"
            "  {\n"
            "    \"name\": \"Sales \\\"EU\\\"\",\n"
            "    \"type\": \"table\",\n"
            "    \"query\": \"SELECT 1\\n\\tFROM t -- \\\\ é €\\u0001\x7f\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Z\",\n"
            "    \"type\": \"ratio\",\n"
            "    \"query\": \"\"\n"
            "  }\n"
            "]\n");
  // An empty list is written on one line as "[]\n", not spread over lines like a non-empty one.
  EXPECT_EQ(reportsToJson({}).value, "[]\n");
}

TEST(ReportsJson, EveryTextSurvivesARoundTrip) {
  std::string allControls;
  // Bytes 1 through 0x1F, every control character but the zero byte, which the loop starts past.
  for (int c = 1; c < 0x20; c++) allControls += static_cast<char>(c);
  // Covers multibyte UTF-8 (including a four-byte emoji), both quote kinds, CR/LF, U+2028/U+2029,
  // a query over 20000 bytes, and a name that is a single 0x7f byte.
  const std::vector<ReportText> reports = {
      R("plain", "table", "SELECT 1"),
      R("Umsätze 売上 📈", "progress", "SELECT now()::date AS \"Tag\", 1"),
      R("quotes \" ' ` and \\ backslashes \\\\", "ratio", "SELECT '\"' AS q"),
      R("line\nbreaks\r\nand\ttabs", "table", "SELECT 1\r\n;\n"),
      R("controls", "table", allControls),
      R("separators \u2028\u2029 and </script>", "table", "SELECT '<b>&amp;'"),
      R("big", "table", "SELECT '" + std::string(20000, 'q') + "'"),
      R(std::string(1, '\x7f'), "table", " "),
  };
  auto json = reportsToJson(reports);
  ASSERT_FALSE(json.err) << json.err.message();
  auto back = reportsFromJson(json.value);
  ASSERT_FALSE(back.err) << back.err.message();
  ASSERT_EQ(back.value.size(), reports.size());
  for (size_t i = 0; i < reports.size(); i++) EXPECT_EQ(back.value[i], reports[i]) << i;
  // Writing the read-back reports again must give the very same bytes, so the written form stays
  // fixed across a round trip.
  EXPECT_EQ(reportsToJson(back.value).value, json.value);
}

TEST(ReportsJson, ReadsAnyJsonOfTheRightShape) {
  // Other spacing, field order, escapes (a surrogate pair among them) and a byte-order mark.
  auto got = reportsFromJson(
      "\xEF\xBB\xBF[{\"query\":\"a\\/b\\u00e9\\ud83d\\udcc8\\\"\",\"type\" : \"table\",\r\n\"name\":\"n\\u0041\"} ,\n"
      "{ \"name\": \"x\", \"type\": \"ratio\", \"query\": \"\" }]  \n");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0], R("nA", "table", "a/bé📈\""));
  EXPECT_EQ(got.value[1], R("x", "ratio", ""));
  // Spacing around an empty array is accepted and gives no reports.
  EXPECT_EQ(reportsFromJson(" [ ] ").value.size(), 0u);
}

TEST(ReportsJson, RefusesWithLineAndColumn) {
  // message is looked for as a substring of the error, so a case can check only its column, e.g.
  // "[{\"name\": 1}]" puts the 1 at byte 11.
  struct Case {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      {"empty", "", "line 1, column 1: expected '[' to start the list of reports"},
      {"object at top", "{}", "line 1, column 1: expected '['"},
      {"not closed", "[", "line 1, column 2: expected '{' to start report 1"},
      {"trailing comma", "[{\"name\":\"a\",\"type\":\"table\",\"query\":\"q\"},]", "column 42: expected '{' to start report 2"},
      {"text after", "[]x", "line 1, column 3: unexpected text after the list of reports"},
      {"number", "[{\"name\": 1}]", "column 11: expected a string"},
      {"null", "[{\"name\": null}]", "expected a string"},
      {"unknown field", "[\n {\"id\": \"1\"}]", "line 2, column 3: unknown field \"id\""},
      {"field twice", "[{\"name\":\"a\",\"name\":\"b\"}]", "column 14: field \"name\" given twice"},
      {"missing query", "[{\"name\":\"a\",\"type\":\"table\"}]", "report 1 has no field \"query\""},
      {"unterminated string", "[{\"name\":\"a", "the string does not end"},
      {"raw line break", "[{\"name\":\"a\nb\"}]", "line 1, column 12: control character in a string"},
      {"bad escape", "[{\"name\":\"\\x\"}]", "column 11: unknown escape '\\x'"},
      {"short unicode escape", "[{\"name\":\"\\u12\"}]", "'\\u' needs four hexadecimal digits"},
      {"lone low surrogate", "[{\"name\":\"\\udc00\"}]", "a low surrogate escape without a high one"},
      {"lone high surrogate", "[{\"name\":\"\\ud800x\"}]", "a high surrogate escape without a low one"},
      {"invalid UTF-8", "[{\"name\":\"\xC3\x28\"}]", "column 11: invalid UTF-8 in a string"},
      {"overlong UTF-8", "[{\"name\":\"\xC0\xAF\"}]", "invalid UTF-8"},
      {"missing colon", "[{\"name\" \"a\"}]", "expected ':' after a field name"},
      {"missing comma", "[{\"name\":\"a\" \"type\":\"table\"}]", "expected ',' or '}' after a field"},
  };
  // Every case must fail, with kInvalidArgument, and its message must contain the expected text.
  for (const Case& c : cases) {
    auto got = reportsFromJson(c.json);
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_TRUE(got.err.Is(ErrorKind::kInvalidArgument)) << c.name;
    EXPECT_NE(got.err.message().find(c.message), std::string::npos) << c.name << ": " << got.err.message();
  }
}

TEST(ReportsJson, RefusesToWriteTextThatIsNotUtf8) {
  // The first report is valid, and the error names the second one.
  auto json = reportsToJson({R("ok", "table", "q"), R("bad \xFF", "table", "q")});
  ASSERT_TRUE(json.err.Is(ErrorKind::kInvalidArgument));
  // The invalid byte is shown as '?' where the message quotes the report's name.
  EXPECT_NE(json.err.message().find("report \"bad ?\""), std::string::npos) << json.err.message();
  EXPECT_NE(json.err.message().find("name is not valid UTF-8"), std::string::npos) << json.err.message();
  EXPECT_TRUE(reportsToJson({R("ok", "table", "SELECT '\xED\xA0\x80'")}).err);  // an encoded surrogate
}

}  // namespace
}  // namespace merovane::storetool
