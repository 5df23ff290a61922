/*
 * Turns the project's Markdown into a Debian changelog and into roff for manual pages.
 * parseChangelog reads the lines from splitLines into Release and ChangeSection values, and
 * debianChangelog renders them with plainText, wrap and debianDate. fillManPage copies a template
 * line by line, filling placeholders and expanding marker lines through readmeTable (splitRow,
 * isSeparatorRow) and roffTaggedList, whose cells pass through roffText. plainText and roffText
 * share walkInline and inlineAt for the inline syntax and differ only in how they render each
 * element. Errors carry 1-based line numbers built by lineError.
 */
#include "packaging/docs.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>

#include "common/ascii.h"

namespace merovane::docs {

namespace {

// Splits on LF and drops a CR before it, so CRLF files parse alike. A final line feed adds no
// empty line: "a\n" gives one line, "a\n\nb" gives three, and empty text gives none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Callers pass the index plus one, so the number matches the line count an editor shows.
Error lineError(std::size_t lineNo, const std::string& what) {
  return Error::InvalidArgument("line " + std::to_string(lineNo) + ": " + what);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a valid "YYYY-MM-DD"; false for anything else.
bool parseDate(std::string_view s, std::chrono::year_month_day& out) {
  // The exact layout is checked first, so "2026-2-03" (9 bytes) or "20260203" fail before any
  // digit is read.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return false;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  out = std::chrono::year_month_day{std::chrono::year{num(0, 4)},
                                    std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                    std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  // ok() rejects dates the calendar lacks, such as 2026-02-30 or month 13, even when every field
  // is made of digits.
  return out.ok();
}

// A version as Debian accepts it for a native package: a digit first, then digits, letters
// and . + ~ (no hyphen, which would make it a Debian revision).
bool validVersion(std::string_view v) {
  // The first byte is tested on its own, so "v1.0" fails while "1.0+b1" passes.
  if (v.empty() || !isDigit(v.front())) return false;
  for (char c : v) {
    const bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
                    c == '~';
    if (!ok) return false;
  }
  return true;
}

// The text of a Markdown heading of exactly `level` hashes, or nothing.
bool headingText(std::string_view line, std::size_t level, std::string_view& text) {
  // Exactly level hashes and then a space are needed. For level 2, "### X" fails because its third
  // byte is '#', and "##X" fails too. "## " with nothing after it gives empty text.
  if (line.size() <= level || line.substr(0, level) != std::string(level, '#') || line[level] != ' ') return false;
  text = ascii::TrimSpace(line.substr(level + 1));
  return true;
}

// A link definition: "[name]: target".
bool isLinkDefinition(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  const std::size_t close = line.find("]:");
  // close > 1 demands a non-empty name, so "[]: x" is not a definition.
  return close != std::string_view::npos && close > 1;
}

// One inline Markdown element found at text[i]: how many bytes it takes, and its parts.
struct Inline {
  enum Kind { kNone, kCode, kStrong, kLink } kind = kNone;
  std::size_t length = 0;
  std::string_view inner;   // the code, the strong text or the link text
  std::string_view target;  // the link's target
};

// Gives kNone when the opener at i has no closing mark, and the caller then treats that byte as
// plain text. Strong text must close with the same two-byte mark and hold at least one byte, so
// "****" is not strong. A link is '[' followed by the first "](" and then the first ')'. The
// length counts from i through the closing mark, so "[a](b)" at 0 has length 6.
Inline inlineAt(std::string_view text, std::size_t i) {
  Inline in;
  if (text[i] == '`') {
    const std::size_t end = text.find('`', i + 1);
    if (end != std::string_view::npos) {
      in = {Inline::kCode, end + 1 - i, text.substr(i + 1, end - i - 1), {}};
    }
  } else if (text.substr(i, 2) == "**" || text.substr(i, 2) == "__") {
    const std::size_t end = text.find(text.substr(i, 2), i + 2);
    if (end != std::string_view::npos && end > i + 2) {
      in = {Inline::kStrong, end + 2 - i, text.substr(i + 2, end - i - 2), {}};
    }
  } else if (text[i] == '[') {
    const std::size_t close = text.find("](", i + 1);
    if (close != std::string_view::npos) {
      const std::size_t end = text.find(')', close + 2);
      if (end != std::string_view::npos) {
        in = {Inline::kLink, end + 1 - i, text.substr(i + 1, close - i - 1),
              text.substr(close + 2, end - close - 2)};
      }
    }
  }
  return in;
}

// Walks Markdown inline text, giving each element and each run of plain text to the callbacks.
// A backslash before punctuation gives that character as plain text.
template <class OnPlain, class OnInline>
void walkInline(std::string_view text, OnPlain onPlain, OnInline onInline) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Escapes are checked before elements, so "\*" never opens strong text. ispunct gets an
    // unsigned char because bytes above 0x7f would otherwise be negative.
    if (text[i] == '\\' && i + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[i + 1]))) {
      onPlain(text.substr(i + 1, 1));
      i += 2;
      continue;
    }
    const Inline in = inlineAt(text, i);
    if (in.kind != Inline::kNone) {
      onInline(in);
      i += in.length;
      continue;
    }
    // The plain run starts at i+1, so a lone special byte that opened nothing is still consumed
    // and the loop keeps moving. The run stops at each byte that could begin an escape or an
    // element.
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '\\' && text[j] != '`' && text[j] != '*' && text[j] != '_' &&
           text[j] != '[') {
      ++j;
    }
    onPlain(text.substr(i, j - i));
    i = j;
  }
}

// Targets starting with '#' point inside the same document, and both renderers drop them from the
// output.
bool isAnchor(std::string_view target) { return !target.empty() && target.front() == '#'; }

// Roff for plain text: backslashes escaped, hyphens as \- when asked, characters beyond ASCII
// as \[uXXXX] (malformed UTF-8 bytes as \[uFFFD]).
std::string roffEscape(std::string_view text, bool minusForHyphen) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-' && minusForHyphen) {
        out += "\\-";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte. A continuation byte (0x80 to 0xBF) in lead
    // position gives 0 and fails at once. Example: "é" is C3 A9, so cp starts as C3&1F=03 and
    // becomes (03<<6)|(A9&3F)=E9, printed as \[u00E9].
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    unsigned cp = n == 4 ? c & 0x07u : n == 3 ? c & 0x0fu : c & 0x1fu;
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // On failure only the lead byte is consumed, and the bytes after it are read again as
    // characters of their own. For "\xff " this gives \[uFFFD] and then the space.
    if (!ok) {
      cp = 0xfffd;
      n = 1;
    }
    char buf[16];
    // %04X pads to four hex digits but prints more when needed, as in \[u1F600].
    std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
    out += buf;
    i += n;
  }
  return out;
}

std::vector<std::string> splitRow(std::string_view line) {
  std::vector<std::string> cells;
  std::string_view s = ascii::TrimSpace(line);
  // Outer pipes are optional. A trailing pipe escaped as "\|" is kept, so it becomes part of the
  // last cell.
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|' && !(s.size() > 1 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  std::string cell;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only "\|" is unescaped here; other backslashes stay for the later inline pass. For example,
    // "| 1 | a \| b |" gives the cells "1" and "a | b".
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (s[i] == '|') {
      cells.emplace_back(ascii::TrimSpace(cell));
      cell.clear();
    } else {
      cell += s[i];
    }
  }
  // The last cell is always pushed, so an empty line gives one empty cell and the result is never
  // empty.
  cells.emplace_back(ascii::TrimSpace(cell));
  return cells;
}

bool isSeparatorRow(const std::vector<std::string>& cells) {
  for (const std::string& c : cells) {
    // Every cell must be non-empty and made only of '-' and ':'. "|---|:---:|" passes; "| 1 | 2 |"
    // fails.
    if (c.empty() || c.find_first_not_of(":-") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Release>> parseChangelog(std::string_view markdown) {
  Result<std::vector<Release>> result;
  std::vector<Release>& releases = result.value;
  std::set<std::string> versions;
  bool started = false;      // a "## " heading has been seen
  bool unreleased = false;   // inside "## [Unreleased]"
  // Items under Unreleased are parsed into this throwaway release, so their syntax errors are
  // still reported but nothing from them is returned. It is cleared at each Unreleased heading.
  Release skipped;           // where the entries of Unreleased go
  // section and item point into the current release's vectors. Both are reset at every "## "
  // heading. section is set again right after each section push, and item right after each item
  // push, so neither is used after its vector has grown.
  ChangeSection* section = nullptr;
  std::string* item = nullptr;
  std::size_t releaseLine = 0;

  const auto current = [&]() -> Release& { return unreleased ? skipped : releases.back(); };
  // Runs at the next "## " heading and at the end of input. It fails only for a dated release
  // whose sections hold no item at all, so "### Added" with an empty list still counts as empty.
  // The error names the release's own heading line.
  const auto finishRelease = [&]() -> Error {
    if (!started || unreleased) return {};
    for (const ChangeSection& s : releases.back().sections) {
      if (!s.items.empty()) return {};
    }
    return lineError(releaseLine, "release " + releases.back().version + " lists no changes");
  };

  const std::vector<std::string_view> lines = splitLines(markdown);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t lineNo = n + 1;
    const std::string_view line = lines[n];
    std::string_view text;
    if (headingText(line, 2, text)) {
      if (Error e = finishRelease()) return {{}, e};
      started = true;
      section = nullptr;
      item = nullptr;
      releaseLine = lineNo;
      // Both the bracketed and the bare form, in any letter case, open the skipped block.
      if (ascii::EqualsIgnoreCase(text, "[Unreleased]") || ascii::EqualsIgnoreCase(text, "Unreleased")) {
        unreleased = true;
        skipped = {};
        continue;
      }
      unreleased = false;
      // The first " - " splits version from date. "[1.1.0] - 2027-01-05" gives version "1.1.0"
      // once the brackets are stripped, and date "2027-01-05". The substr after dash is only
      // evaluated once dash is found.
      const std::size_t dash = text.find(" - ");
      std::string_view version = dash == std::string_view::npos ? text : text.substr(0, dash);
      if (version.size() >= 2 && version.front() == '[' && version.back() == ']') {
        version = version.substr(1, version.size() - 2);
      }
      std::chrono::year_month_day ymd;
      if (dash == std::string_view::npos || !validVersion(version) ||
          !parseDate(ascii::TrimSpace(text.substr(dash + 3)), ymd)) {
        return {{}, lineError(lineNo, "a release heading is \"## [VERSION] - YYYY-MM-DD\" with a valid date, not \"" +
                                          std::string(line) + "\"")};
      }
      // The set spans all releases, so a repeated version is caught wherever it appears.
      if (!versions.insert(std::string(version)).second) {
        return {{}, lineError(lineNo, "version " + std::string(version) + " appears twice")};
      }
      // The stored date is the same trimmed text parseDate accepted, so Release.date always holds
      // a valid YYYY-MM-DD.
      releases.push_back({std::string(version), std::string(ascii::TrimSpace(text.substr(dash + 3))), {}});
      continue;
    }
    // Everything before the first "## " heading is ignored. This includes "# Changelog" and prose
    // that contains "##" mid-line, since headings must start the line.
    if (!started) continue;  // the title and the introduction
    // A blank line ends the current item. An indented line after it is then no continuation and
    // falls through to the final error.
    if (ascii::TrimSpace(line).empty()) {
      item = nullptr;
      continue;
    }
    if (isLinkDefinition(line)) {
      item = nullptr;
      continue;
    }
    if (headingText(line, 3, text)) {
      if (text.empty()) return {{}, lineError(lineNo, "a section heading without a name")};
      current().sections.push_back({std::string(text), {}});
      section = &current().sections.back();
      item = nullptr;
      continue;
    }
    // The marker must sit at column 0 and be followed by a space, so "-x" and " - x" are not
    // items.
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*') && line[1] == ' ') {
      if (section == nullptr) {
        return {{}, lineError(lineNo, "a list item outside a section (### Added, ### Fixed, ...)")};
      }
      section->items.emplace_back(ascii::TrimSpace(line.substr(2)));
      item = &section->items.back();
      continue;
    }
    // A continuation needs two leading spaces and an open item, and it is appended after one
    // space. So "- two" followed by "  lines" gives "two lines".
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && item != nullptr) {
      const std::string_view more = ascii::TrimSpace(line);
      if (more.size() >= 2 && (more[0] == '-' || more[0] == '*') && more[1] == ' ') {
        return {{}, lineError(lineNo, "nested lists are not supported")};
      }
      *item += ' ';
      *item += more;
      continue;
    }
    // Any other line inside a release is rejected rather than skipped.
    return {{}, lineError(lineNo, "unexpected text in a release: \"" + std::string(line) + "\"")};
  }
  // Catches an empty last release, which has no following heading to trigger the check.
  if (Error e = finishRelease()) return {{}, e};
  return result;
}

std::string debianDate(std::string_view isoDate) {
  std::chrono::year_month_day ymd;
  // Malformed input yields "" rather than an error. Dates coming from parseChangelog are already
  // valid.
  if (!parseDate(isoDate, ymd)) return "";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // c_encoding counts Sunday as 0, which matches the order of kDays.
  const std::chrono::weekday wd{std::chrono::sys_days{ymd}};
  char buf[64];
  // Example: "2026-12-17" becomes "Thu, 17 Dec 2026 00:00:00 +0000". The time and zone are fixed
  // because changelog dates carry neither.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d 00:00:00 +0000", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()));
  return buf;
}

std::string plainText(std::string_view markdown) {
  std::string out;
  walkInline(
      markdown, [&](std::string_view plain) { out += plain; },
      [&](const Inline& in) {
        switch (in.kind) {
          // Code spans are copied without recursion, so markup inside backticks stays literal.
          // Strong and link text recurse to resolve nested elements.
          case Inline::kCode:
            out += in.inner;
            break;
          case Inline::kStrong:
            out += plainText(in.inner);
            break;
          case Inline::kLink:
            out += plainText(in.inner);
            if (!isAnchor(in.target)) {
              out += " <";
              out += in.target;
              out += '>';
            }
            break;
          case Inline::kNone:
            break;
        }
      });
  return out;
}

std::string wrap(std::string_view text, std::size_t width, std::string_view first, std::string_view rest) {
  std::string out;
  // Widths are byte counts of the whole line, prefix included. A multi-byte character counts once
  // for each of its bytes.
  std::string line(first);
  bool empty = true;  // no word on the line yet
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii::IsSpace(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !ascii::IsSpace(text[j])) ++j;
    if (j == i) break;
    const std::string_view word = text.substr(i, j - i);
    // A word moves to a new line only when the current line already holds a word, so an overlong
    // word stands alone past width. Example: at width 9, "- aaa bbb" is exactly 9 and fits; " ccc"
    // would make 13, so the next line is "  ccc".
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line;
      out += '\n';
      line = rest;
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
    i = j;
  }
  // The last line is always emitted, so empty text gives just first and a line feed.
  out += line;
  out += '\n';
  return out;
}

std::string debianChangelog(const std::vector<Release>& releases, std::string_view package,
                            std::string_view maintainer) {
  constexpr std::size_t kWidth = 78;
  std::string out;
  for (const Release& r : releases) {
    // Entries are separated by a blank line, with none before the first.
    if (!out.empty()) out += '\n';
    out += std::string(package) + " (" + r.version + ") unstable; urgency=medium\n\n";
    for (const ChangeSection& s : r.sections) {
      // A section without items is left out entirely, heading included.
      if (s.items.empty()) continue;
      out += wrap(plainText(s.heading) + ":", kWidth, "  * ", "    ");
      for (const std::string& item : s.items) out += wrap(plainText(item), kWidth, "    - ", "      ");
    }
    // Two spaces separate the maintainer from the date, as the Debian changelog trailer requires.
    out += "\n -- " + std::string(maintainer) + "  " + debianDate(r.date) + "\n";
  }
  return out;
}

std::string roffText(std::string_view markdown) {
  std::string out;
  walkInline(
      markdown, [&](std::string_view plain) { out += roffEscape(plain, false); },
      [&](const Inline& in) {
        switch (in.kind) {
          case Inline::kCode:
            out += "\\fB" + roffEscape(in.inner, true) + "\\fR";
            break;
          case Inline::kStrong:
            // The inner text recurses so its own escaping and markup apply inside the bold; \fR
            // then returns to roman.
            out += "\\fB" + roffText(in.inner) + "\\fR";
            break;
          case Inline::kLink:
            out += roffText(in.inner);
            if (!isAnchor(in.target)) out += " <" + roffEscape(in.target, false) + ">";
            break;
          case Inline::kNone:
            break;
        }
      });
  // roff reads a line starting with '.' or '\'' as a request, and \& is a zero-width escape that
  // prevents this. The description cell begins its own line in roffTaggedList, so it needs this.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

Result<std::vector<std::vector<std::string>>> readmeTable(std::string_view markdown, std::string_view heading) {
  const std::vector<std::string_view> lines = splitLines(markdown);
  std::size_t n = 0;
  for (; n < lines.size(); ++n) {
    // hashes counts the leading '#' and serves as the level, so a heading at any depth can match.
    // Empty lines and lines made only of '#' are skipped.
    const std::size_t hashes = lines[n].find_first_not_of('#');
    std::string_view text;
    if (hashes != 0 && hashes != std::string_view::npos && headingText(lines[n], hashes, text) &&
        text == heading) {
      break;
    }
  }
  if (n == lines.size()) return {{}, Error::NotFound("no heading \"" + std::string(heading) + "\"")};
  // The table starts at the first line beginning with '|' before the next heading.
  for (++n; n < lines.size() && !(lines[n].starts_with("|")); ++n) {
    // A line starting with '#' stops the search, so a heading without a table cannot borrow the
    // next section's table.
    if (lines[n].starts_with("#")) break;
  }
  if (n == lines.size() || !lines[n].starts_with("|")) {
    return {{}, Error::NotFound("no table under the heading \"" + std::string(heading) + "\"")};
  }
  const std::vector<std::string> header = splitRow(lines[n]);
  // The separator must be the line right after the header. n is 0-based, so that line's number is
  // n+2.
  if (n + 1 >= lines.size() || !isSeparatorRow(splitRow(lines[n + 1]))) {
    return {{}, lineError(n + 2, "the table under \"" + std::string(heading) + "\" lacks its separator row")};
  }
  Result<std::vector<std::vector<std::string>>> result;
  // Body rows are the consecutive lines starting with '|', and the first other line ends the
  // table. Header and separator alone give no rows and no error. Because starts_with checks byte
  // 0, an indented table is not recognized.
  for (n += 2; n < lines.size() && lines[n].starts_with("|"); ++n) {
    std::vector<std::string> row = splitRow(lines[n]);
    if (row.size() != header.size()) {
      return {{}, lineError(n + 1, "a row of " + std::to_string(row.size()) + " cells in a table of " +
                                       std::to_string(header.size()) + " columns")};
    }
    result.value.push_back(std::move(row));
  }
  return result;
}

Result<std::string> roffTaggedList(const std::vector<std::vector<std::string>>& rows) {
  Result<std::string> result;
  for (const std::vector<std::string>& row : rows) {
    // readmeTable rows all share the header's width, so a wrong-width table fails on its first
    // row. No rows gives an empty list without error.
    if (row.size() != 2) {
      return {{}, Error::InvalidArgument("a tagged list is made from a table of two columns, not " +
                                         std::to_string(row.size()))};
    }
    // For each row: ".TP", then the tag in bold on its own line, then the description line.
    result.value += ".TP\n\\fB" + roffText(row[0]) + "\\fR\n" + roffText(row[1]) + "\n";
  }
  return result;
}

Result<std::string> fillManPage(std::string_view tmpl, std::string_view readme, std::string_view version,
                                std::string_view date) {
  // The marker is a roff comment, so an unfilled template still renders. The marker line itself is
  // replaced, not kept.
  static constexpr std::string_view kTableMark = ".\\\" @readme-table ";
  Result<std::string> result;
  std::string& out = result.value;
  const std::vector<std::string_view> lines = splitLines(tmpl);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line.starts_with(kTableMark)) {
      const std::string_view heading = ascii::TrimSpace(line.substr(kTableMark.size()));
      auto rows = readmeTable(readme, heading);
      // README errors are prefixed and tied to the template line that holds the marker.
      if (rows.err) return {{}, lineError(n + 1, "README: " + rows.err.message())};
      auto list = roffTaggedList(rows.value);
      if (list.err) return {{}, lineError(n + 1, "README table \"" + std::string(heading) + "\": " + list.err.message())};
      out += list.value;
      continue;
    }
    std::string filled(line);
    for (const auto& [name, value] : {std::pair{std::string_view("@VERSION@"), version},
                                      std::pair{std::string_view("@DATE@"), date}}) {
      // The search resumes after the inserted value, so a value containing the placeholder is not
      // expanded again and the loop ends.
      for (std::size_t at = filled.find(name); at != std::string::npos; at = filled.find(name, at + value.size())) {
        filled.replace(at, name.size(), value);
      }
    }
    // A placeholder left over: @ followed by capitals or underscores and @.
    for (std::size_t at = filled.find('@'); at != std::string::npos; at = filled.find('@', at + 1)) {
      std::size_t end = at + 1;
      while (end < filled.size() && ((filled[end] >= 'A' && filled[end] <= 'Z') || filled[end] == '_')) ++end;
      if (end > at + 1 && end < filled.size() && filled[end] == '@') {
        return {{}, lineError(n + 1, "unknown placeholder " + filled.substr(at, end + 1 - at))};
      }
    }
    out += filled;
    // Every line gets a line feed, so the page always ends with one. CRs dropped by splitLines are
    // not restored.
    out += '\n';
  }
  return result;
}

}  // namespace merovane::docs
