#pragma once
// Evaluation of a report: its query is sent, capped at 128 rows, through the process-wide
// connection pool `db` (merovane/database.h) and the delivered rows are shaped by the report's
// type into a ReportResult.
//
// The evaluators are coroutines: waiting for a pool connection or for the database suspends
// the calling coroutine and never blocks its thread. They may run concurrently from any
// number of threads once dial has succeeded.

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "merovane/report.h"
#include "text/value.h"

namespace merovane {

// One row: column name to value. Keys are ordered by byte order (the order of the JSON form).
using ResultRow = std::map<std::string, text::Value>;

struct ReportResult {
  std::vector<std::string> Columns;  // column names in query order; may repeat a name
  std::vector<ResultRow> Rows;       // at most 128, in delivery order
};

// Dispatches on Type: "ratio", "table", "progress"; any other type fails with "Unknown type".
// On an error the result is empty and meaningless.
boost::asio::awaitable<Result<ReportResult>> Evaluate(Report report);
// The evaluators for each type; each first checks that the report is of its own type.
boost::asio::awaitable<Result<ReportResult>> table(Report report);
boost::asio::awaitable<Result<ReportResult>> progress(Report report);
boost::asio::awaitable<Result<ReportResult>> ratio(Report report);

// The result as compact JSON: {"columns":[...],"rows":[{...},...]}, null for an empty list,
// row members in byte order of their names. Fails for a value JSON cannot hold (NaN,
// infinities, years outside 0 to 9999) with the encoder's message.
Result<std::string> marshalResult(const ReportResult& r);
// What the report page writes for its chart data: marshalResult's JSON, or on failure
// text::jsonErrorComment of the error (" /* json: unsupported value: NaN */null ").
std::string resultScriptJson(const ReportResult& r);

}  // namespace merovane
