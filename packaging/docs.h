#pragma once
// The installed documents that are made from the project's Markdown files, so that they cannot
// drift apart: the Debian changelog (usr/share/doc/merovane/changelog.gz) from CHANGELOG.md,
// and the tables of the manual pages (exit statuses) from the README. docgen.cpp is the thin
// program around these functions that the build runs.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane::docs {

// One "### Heading" of a release in CHANGELOG.md and its list items, each item's lines
// joined by single spaces, Markdown as written.
struct ChangeSection {
  std::string heading;
  std::vector<std::string> items;
  friend bool operator==(const ChangeSection&, const ChangeSection&) = default;
};

// One released version: "## [VERSION] - YYYY-MM-DD" and its sections.
struct Release {
  std::string version;
  std::string date;  // YYYY-MM-DD, a valid calendar date
  std::vector<ChangeSection> sections;
  friend bool operator==(const Release&, const Release&) = default;
};

// The releases of a changelog in "Keep a Changelog" form, newest first as written. Accepted:
// anything before the first "## " heading (title and introduction); "## [Unreleased]", whose
// entries are skipped; "## [VERSION] - YYYY-MM-DD" (brackets optional); "### Heading"; list
// items ("- " or "* ") with continuation lines indented by at least two spaces; blank lines;
// link definitions ("[name]: URL"). Anything else, a release without items, a repeated version
// or an impossible date is an error that names the line.
Result<std::vector<Release>> parseChangelog(std::string_view markdown);

// "YYYY-MM-DD" as the date of a Debian changelog trailer, at midnight UTC:
// "Thu, 17 Dec 2026 00:00:00 +0000". Empty for a malformed or impossible date.
std::string debianDate(std::string_view isoDate);

// Markdown inline text as plain text: code spans and emphasis marks dropped, [text](#anchor)
// as its text, [text](URL) as "text <URL>", backslash escapes resolved.
std::string plainText(std::string_view markdown);

// text's words in lines of at most width columns (a longer word stands alone); the first line
// starts with first, the others with rest. Ends with a line feed.
std::string wrap(std::string_view text, std::size_t width, std::string_view first, std::string_view rest);

// The releases in the format of debian/changelog, for a native package:
//   PACKAGE (VERSION) unstable; urgency=medium
//
//     * Heading:
//       - item, wrapped at 78 columns
//
//    -- MAINTAINER  Thu, 17 Dec 2026 00:00:00 +0000
// one entry per release, separated by blank lines.
std::string debianChangelog(const std::vector<Release>& releases, std::string_view package,
                            std::string_view maintainer);

// Markdown inline text as roff text: code spans in bold with their hyphens as \- (so that
// options can be searched for and copied), **strong** in bold, [text](#anchor) as its text,
// [text](URL) as "text <URL>", backslashes escaped, characters beyond ASCII as \[uXXXX], and a
// control character at the start of the text made harmless with \&.
std::string roffText(std::string_view markdown);

// The rows of the first table after the Markdown heading whose text is exactly heading (at any
// level), each row's cells trimmed, the header and separator rows left out. An error when the
// heading or its table is missing or a row has another number of cells than the header.
Result<std::vector<std::vector<std::string>>> readmeTable(std::string_view markdown, std::string_view heading);

// A two-column table as a roff list of tagged paragraphs: ".TP", the first cell in bold, the
// second as text. An error for a table of another width.
Result<std::string> roffTaggedList(const std::vector<std::vector<std::string>>& rows);

// A manual page from its template: @VERSION@ and @DATE@ replaced, and every line
// `.\" @readme-table HEADING` replaced by the README table under HEADING as a tagged list.
// An error for a missing table or a placeholder (@NAME@) left over.
Result<std::string> fillManPage(std::string_view tmpl, std::string_view readme, std::string_view version,
                                std::string_view date);

}  // namespace merovane::docs
