// The documents made from Markdown: changelog parsing and its errors, the Debian changelog's
// form (dates, wrapping, trailer), inline Markdown as plain text and as roff, README tables and
// the filling of manual page templates.

#include "packaging/docs.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace merovane::docs {
namespace {

// ---- changelog parsing ---------------------------------------------------------------------

TEST(ParseChangelog, ReleasesSectionsAndItems) {
  // One file covering everything the parser accepts: prose before the first release (including
  // "##" mid-line), an Unreleased block whose item must vanish, a two-line item, "* " items, a
  // section list with no blank line before it, a heading without brackets, and trailing link
  // definitions.
  const std::string md =
      "# Changelog\n"
      "\n"
      "Intro text with - a dash and ## inside.\n"
      "\n"
      "## [Unreleased]\n"
      "\n"
      "### Added\n"
      "\n"
      "- not yet released\n"
      "\n"
      "## [1.1.0] - 2027-01-05\n"
      "\n"
      "### Fixed\n"
      "\n"
      "- one line\n"
      "- two\n"
      "  lines\n"
      "* a star item\n"
      "\n"
      "### Security\n"
      "- `--x` escaped\n"
      "\n"
      "## 1.0.0 - 2026-12-17\n"
      "### Added\n"
      "- first\n"
      "\n"
      "[1.1.0]: https://example.invalid/compare/1.0.0...1.1.0\n"
      "[1.0.0]: https://example.invalid/tag/1.0.0\n";
  auto r = parseChangelog(md);
  ASSERT_FALSE(r.err) << r.err.message();
  // Items keep their Markdown as written ("`--x` escaped"). "two" and its indented "lines" are
  // joined with a single space.
  const std::vector<Release> expected = {
      {"1.1.0", "2027-01-05",
       {{"Fixed", {"one line", "two lines", "a star item"}}, {"Security", {"`--x` escaped"}}}},
      {"1.0.0", "2026-12-17", {{"Added", {"first"}}}},
  };
  EXPECT_EQ(r.value, expected);
}

// Each case is a changelog that must fail, together with a substring of the expected message, line
// number included.
struct ChangelogErrorCase {
  std::string name;
  std::string markdown;
  std::string message;  // expected to be contained in the error
};

// gtest prints parameters through this overload, so failure output shows the case's name instead
// of its bytes.
void PrintTo(const ChangelogErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseChangelogError : public ::testing::TestWithParam<ChangelogErrorCase> {};

TEST_P(ParseChangelogError, NamesTheLine) {
  const ChangelogErrorCase& c = GetParam();
  auto r = parseChangelog(c.markdown);
  ASSERT_TRUE(r.err) << "accepted";
  // A substring match checks the line number and reason without fixing the full wording.
  EXPECT_NE(r.err.message().find(c.message), std::string::npos) << r.err.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseChangelogError,
    ::testing::Values(
        ChangelogErrorCase{"NoDate", "# C\n## [1.0.0]\n### Added\n- x\n", "line 2: a release heading"},
        ChangelogErrorCase{"ImpossibleDate", "## [1.0.0] - 2026-02-30\n### Added\n- x\n",
                           "line 1: a release heading"},
        ChangelogErrorCase{"MalformedDate", "## [1.0.0] - 2026-2-03\n### Added\n- x\n", "line 1: a release heading"},
        ChangelogErrorCase{"HyphenInVersion", "## [1.0.0-rc1] - 2026-02-03\n### Added\n- x\n",
                           "line 1: a release heading"},
        ChangelogErrorCase{"VersionWithoutDigitFirst", "## [v1.0] - 2026-02-03\n### Added\n- x\n",
                           "line 1: a release heading"},
        ChangelogErrorCase{"ItemOutsideSection", "## [1.0.0] - 2026-02-03\n- x\n",
                           "line 2: a list item outside a section"},
        ChangelogErrorCase{"NestedList", "## [1.0.0] - 2026-02-03\n### Added\n- x\n  - y\n",
                           "line 4: nested lists are not supported"},
        ChangelogErrorCase{"Paragraph", "## [1.0.0] - 2026-02-03\n### Added\n- x\n\nSome prose.\n",
                           "line 5: unexpected text in a release: \"Some prose.\""},
        ChangelogErrorCase{"ContinuationAfterBlank", "## [1.0.0] - 2026-02-03\n### Added\n- x\n\n  more\n",
                           "line 5: unexpected text"},
        ChangelogErrorCase{"RepeatedVersion",
                           "## [1.0.0] - 2026-02-03\n### Added\n- x\n## [1.0.0] - 2026-02-01\n### Added\n- y\n",
                           "line 4: version 1.0.0 appears twice"},
        ChangelogErrorCase{"EmptyRelease", "## [1.0.1] - 2026-02-04\n### Added\n\n## [1.0.0] - 2026-02-03\n### A\n- y\n",
                           "line 1: release 1.0.1 lists no changes"},
        ChangelogErrorCase{"EmptyLastRelease", "## [1.0.0] - 2026-02-03\n", "line 1: release 1.0.0 lists no changes"},
        ChangelogErrorCase{"SectionWithoutName", "## [1.0.0] - 2026-02-03\n### \n- x\n",
                           "line 2: a section heading without a name"}));

// ---- dates, plain text, wrapping -------------------------------------------------------------

TEST(DebianDate, WeekdayAndForm) {
  // 2024-02-29 is a leap day and valid, while 2023-02-29 is not. The last two inputs fail the
  // layout check before any calendar test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-17", "Thu, 17 Dec 2026 00:00:00 +0000"},
      {"2024-02-29", "Thu, 29 Feb 2024 00:00:00 +0000"},
      {"2000-01-01", "Sat, 01 Jan 2000 00:00:00 +0000"},
      {"2023-07-02", "Sun, 02 Jul 2023 00:00:00 +0000"},
      {"2023-02-29", ""},
      {"2023-13-01", ""},
      {"2023-1-01", ""},
      {"20230101", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debianDate(in), out) << in;
}

TEST(PlainText, InlineMarkdown) {
  // In the third case the escaped '*' and '`' become literal, and neither the single underscores
  // nor "2 * 3" opens an element. In the fourth, openers without closers stay as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"`--store` and **bold** and __also__", "--store and bold and also"},
      {"see [Security](#security) or [the site](https://example.invalid/x)",
       "see Security or the site <https://example.invalid/x>"},
      {"a \\* star, a \\` tick, an_underscore_name, 2 * 3", "a * star, a ` tick, an_underscore_name, 2 * 3"},
      {"unclosed `code and [link", "unclosed `code and [link"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plainText(in), out) << in;
}

TEST(Wrap, Lines) {
  // "- aaa bbb" is exactly 9 bytes with its prefix, so it fits; adding " ccc" would make 13, so
  // ccc moves to the next line.
  EXPECT_EQ(wrap("aaa bbb ccc", 9, "- ", "  "), "- aaa bbb\n  ccc\n");
  // A line may fill the width exactly; one more column goes to the next line.
  EXPECT_EQ(wrap("aaa bbbb", 10, "- ", "  "), "- aaa bbbb\n");
  EXPECT_EQ(wrap("aaa bbbbb", 10, "- ", "  "), "- aaa\n  bbbbb\n");
  // The long word is wider than 8 but starts the line, so it stays there; "x" then needs a new
  // line.
  EXPECT_EQ(wrap("averyveryverylongword x", 8, "- ", "  "), "- averyveryverylongword\n  x\n");
  // Leading, trailing and inner whitespace, the line feed included, collapses to single spaces.
  EXPECT_EQ(wrap("  spaced\n out  ", 20, "* ", "  "), "* spaced out\n");
}

TEST(DebianChangelog, Entries) {
  // The empty "Removed" section must disappear, and the item loses its code marks and its anchor
  // link target.
  const std::vector<Release> releases = {
      {"1.1.0", "2027-01-05",
       {{"Fixed", {"`--listen` with a port of 0 is refused; see [Options](#options)."}}, {"Removed", {}}}},
      {"1.0.0", "2026-12-17",
       {{"Added",
         {"Reports: each a unique name, a type and one SQL query, run against PostgreSQL when someone "
          "opens the report in a browser."}}}},
  };
  // The first line of the second item reaches 72 bytes; adding " PostgreSQL" would make 83, past
  // 78, so the item wraps with the six-space indent.
  EXPECT_EQ(debianChangelog(releases, "merovane", "A Packager <a@example.org>"),
            "merovane (1.1.0) unstable; urgency=medium\n"
            "\n"
            "  * Fixed:\n"
            "    - --listen with a port of 0 is refused; see Options.\n"
            "\n"
            " -- A Packager <a@example.org>  Tue, 05 Jan 2027 00:00:00 +0000\n"
            "\n"
            "merovane (1.0.0) unstable; urgency=medium\n"
            "\n"
            "  * Added:\n"
            "    - Reports: each a unique name, a type and one SQL query, run against\n"
            "      PostgreSQL when someone opens the report in a browser.\n"
            "\n"
            " -- A Packager <a@example.org>  Thu, 17 Dec 2026 00:00:00 +0000\n");
}

TEST(DebianChangelog, NoLineBeyond78Columns) {
  std::string item;
  // Every seventh word carries hyphens, which gives words of varied length to wrap.
  for (int i = 0; i < 60; ++i) item += "word" + std::to_string(i) + (i % 7 == 0 ? "-with-hyphens " : " ");
  const std::string out = debianChangelog({{"2.0.0", "2027-03-01", {{"Changed", {item}}}}}, "merovane", "A <a@b.c>");
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 78u) << line;
  // More than eight lines shows that the long item was actually split across several lines.
  EXPECT_GT(count, 8);
}

// ---- roff ------------------------------------------------------------------------------------

TEST(RoffText, InlineMarkdown) {
  // Hyphens become \- only inside code spans, so "hang-up" and the link target keep plain ones.
  // The escaped backslash outside code and the raw one inside it both become \e. The Unicode case
  // covers 2-, 3- and 4-byte sequences, and 0xFF as a lead byte gives U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a required option (`--store`, `--pq`) is missing", "a required option (\\fB\\-\\-store\\fR, \\fB\\-\\-pq\\fR) is missing"},
      {"a hang-up, **not** a `-h`", "a hang-up, \\fBnot\\fR a \\fB\\-h\\fR"},
      {"C:\\\\path and `a\\b`", "C:\\epath and \\fBa\\eb\\fR"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quoted", "\\&'quoted"},
      {"2024\u20132025 \u2014 caf\u00e9 \U0001F600", "2024\\[u2013]2025 \\[u2014] caf\\[u00E9] \\[u1F600]"},
      {"bad \xff byte", "bad \\[uFFFD] byte"},
      {"see [Backups](#backups) or [docs](https://example.invalid/a-b)",
       "see Backups or docs <https://example.invalid/a-b>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(roffText(in), out) << in;
}

const std::string kReadme =
    "# Title\n"
    "\n"
    "## Exit statuses\n"
    "\n"
    "Some text first.\n"
    "\n"
    "| Status | Meaning |\n"
    "|---|:---:|\n"
    "| 0 | ended without an error |\n"
    "| 1 | a pipe \\| inside, `--store` missing |\n"
    "\n"
    "After the table.\n"
    "\n"
    "### Exit statuses of the tool\n"
    "\n"
    "| Status | Meaning |\n"
    "|---|---|\n"
    "| 0 | success |\n"
    "\n"
    "## Broken\n"
    "\n"
    "| A | B |\n"
    "|---|---|\n"
    "| 1 | 2 | 3 |\n"
    "\n"
    "## No separator\n"
    "\n"
    "| A | B |\n"
    "| 1 | 2 |\n"
    "\n"
    "## Three\n"
    "\n"
    "| A | B | C |\n"
    "|---|---|---|\n"
    "| 1 | 2 | 3 |\n"
    "\n"
    "## Empty\n"
    "\n"
    "Nothing here.\n"
    "\n"
    "## After empty\n"
    "\n"
    "| A | B |\n"
    "|---|---|\n";

// "Exit statuses" must match the level-2 heading exactly, not the longer level-3 one. The prose
// before the table is skipped, and the alignment colons pass the separator check. The escaped pipe
// becomes literal, the code span stays Markdown, and the table ends at the blank line.
TEST(ReadmeTable, RowsUnderTheExactHeading) {
  auto t = readmeTable(kReadme, "Exit statuses");
  ASSERT_FALSE(t.err) << t.err.message();
  EXPECT_EQ(t.value, (std::vector<std::vector<std::string>>{{"0", "ended without an error"},
                                                            {"1", "a pipe | inside, `--store` missing"}}));
  auto tool = readmeTable(kReadme, "Exit statuses of the tool");
  ASSERT_FALSE(tool.err) << tool.err.message();
  EXPECT_EQ(tool.value, (std::vector<std::vector<std::string>>{{"0", "success"}}));
}

// Messages are compared whole here, so their wording and line numbers are fixed.
TEST(ReadmeTable, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Exit", "no heading \"Exit\""},
      {"Broken", "line 24: a row of 3 cells in a table of 2 columns"},
      {"No separator", "line 29: the table under \"No separator\" lacks its separator row"},
      {"Empty", "no table under the heading \"Empty\""},
  };
  for (const auto& [heading, message] : cases) {
    auto t = readmeTable(kReadme, heading);
    ASSERT_TRUE(t.err) << heading;
    EXPECT_EQ(t.err.message(), message) << heading;
  }
}

TEST(FillManPage, PlaceholdersAndTables) {
  const std::string tmpl =
      ".\\\" a comment with @VERSION@\n"
      ".TH X 8 @DATE@ \"X @VERSION@\"\n"
      ".SH EXIT STATUS\n"
      ".\\\" @readme-table Exit statuses\n"
      ".PP\n"
      "mail a@b.example stays\n";
  auto page = fillManPage(tmpl, kReadme, "1.2.3", "2027-01-05");
  ASSERT_FALSE(page.err) << page.err.message();
  EXPECT_EQ(page.value,
            ".\\\" a comment with 1.2.3\n"
            ".TH X 8 2027-01-05 \"X 1.2.3\"\n"
            ".SH EXIT STATUS\n"
            ".TP\n\\fB0\\fR\nended without an error\n"
            ".TP\n\\fB1\\fR\na pipe | inside, \\fB\\-\\-store\\fR missing\n"
            ".PP\n"
            "mail a@b.example stays\n");
}

// Each error names its template line: the leftover @AUTHOR@, the marker for a heading the README
// lacks, and the three-column table whose width roffTaggedList rejects.
TEST(FillManPage, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".TH X 8\n@AUTHOR@\n", "line 2: unknown placeholder @AUTHOR@"},
      {".TH X 8\n\n.\\\" @readme-table Missing\n", "line 3: README: no heading \"Missing\""},
      {".\\\" @readme-table Three\n", "line 1: README table \"Three\": a tagged list is made from a table of two columns, not 3"},
  };
  for (const auto& [tmpl, message] : cases) {
    auto page = fillManPage(tmpl, kReadme, "1", "2027-01-05");
    ASSERT_TRUE(page.err) << tmpl;
    EXPECT_EQ(page.err.message(), message) << tmpl;
  }
}

}  // namespace
}  // namespace merovane::docs
