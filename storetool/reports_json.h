#pragma once
// Reports as JSON, for keeping them in files: an array of objects with the string fields
// "name", "type" and "query", one per report.
//
// The written form is fixed, so that the same reports always give the same bytes: two-space
// indentation, the fields in that order, one field per line, a line break at the end; strings
// hold their UTF-8 text as it is, escaping only the quote, the backslash and control
// characters. The reader accepts any JSON of that shape (any spacing, any escapes, the fields
// in any order) and nothing else: no other fields, no other value types, no duplicate fields.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane::storetool {

// The three texts of a report that its JSON carries.
struct ReportText {
  std::string name;
  std::string type;
  std::string query;
  friend bool operator==(const ReportText&, const ReportText&) = default;
};

// The JSON of reports in the order given. kInvalidArgument when a field is not valid UTF-8
// (JSON can only carry text), naming the report.
Result<std::string> reportsToJson(const std::vector<ReportText>& reports);

// The reports of a JSON document, in document order.
// kInvalidArgument for anything else, the message giving the line and column (both from 1,
// the column in bytes) and what was wrong. Fields are not validated as reports here.
Result<std::vector<ReportText>> reportsFromJson(std::string_view json);

}  // namespace merovane::storetool
