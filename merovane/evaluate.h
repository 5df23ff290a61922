#pragma once
// Evaluation of a report: its query is sent, capped at 128 rows, through a connection pool
// (made by dial, merovane/database.h) and the delivered rows are shaped by the report's type
// into a ReportResult.
//
// The evaluators are coroutines: waiting for a pool connection or for the database suspends
// the calling coroutine and never blocks its thread. They may run concurrently from any
// number of threads; the caller keeps the pool open until they finish.

#include <cstddef>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "merovane/report.h"
#include "pg/pool.h"
#include "text/value.h"

namespace merovane {

// One row read by name: column name to value, keys in byte order (the order of the JSON
// form).
using ResultRow = std::map<std::string, text::Value>;

// The rows are kept flat: the values of each row in column order, row after row. Wherever a
// row is read by column name (the table cell under each column header, the members of a JSON
// row) the last column with that name gives the value, exactly as if each row were a map from
// name to value filled in column order, later columns overwriting earlier ones.
struct ReportResult {
  std::vector<std::string> Columns;  // column names in query order; may repeat a name
  std::vector<text::Value> Cells;    // rowCount() rows of Columns.size() values each

  // At most 128, in delivery order. A result without columns has no rows.
  size_t rowCount() const { return Columns.empty() ? 0 : Cells.size() / Columns.size(); }
  // The values of row i, in column order.
  std::span<const text::Value> row(size_t i) const {
    return {Cells.data() + i * Columns.size(), Columns.size()};
  }
  // For each column, the column whose value is read under its name: the last column with
  // the same name.
  std::vector<size_t> nameColumns() const;
  // The distinct column names in byte order, each given by the last column with that name:
  // the members of a row object in the JSON form.
  std::vector<size_t> memberColumns() const;
  // For tests: row i read by name (the last column of a name wins).
  ResultRow rowMapForTest(size_t i) const;
};

// A table report's result in the form its page prints: the text of every cell (text::appendValue
// of the value the table evaluator delivers), row after row, in one buffer. Read by column name
// the same way as ReportResult: see nameColumns.
struct TableText {
  std::vector<std::string> Columns;  // column names in query order; may repeat a name
  std::string Text;                  // the cells' texts one after another
  std::vector<size_t> Ends;          // where each cell's text ends in Text, row after row

  // At most 128, in delivery order. A result without columns has no rows.
  size_t rowCount() const { return Columns.empty() ? 0 : Ends.size() / Columns.size(); }
  // The text of row i, column c.
  std::string_view cell(size_t i, size_t c) const {
    const size_t k = i * Columns.size() + c;
    const size_t start = k == 0 ? 0 : Ends[k - 1];
    return std::string_view(Text).substr(start, Ends[k] - start);
  }
};

// For each of columns, the column whose value is read under its name: the last column with
// the same name.
std::vector<size_t> nameColumns(const std::vector<std::string>& columns);
// The distinct names of columns in byte order, each given by the last column with that name.
std::vector<size_t> memberColumns(const std::vector<std::string>& columns);

// Dispatches on Type: "ratio", "table", "progress"; any other type fails with "Unknown type".
// On an error the result is empty and meaningless. Once `abandoned` is stop-requested (the
// client that asked has gone), the query leaves the pool's queue or is cancelled on the
// server, and the evaluation ends with an error.
boost::asio::awaitable<Result<ReportResult>> Evaluate(pg::Pool& db, Report report, std::stop_token abandoned = {});
// The evaluators for each type; each first checks that the report is of its own type.
boost::asio::awaitable<Result<ReportResult>> table(pg::Pool& db, Report report, std::stop_token abandoned = {});
boost::asio::awaitable<Result<ReportResult>> progress(pg::Pool& db, Report report, std::stop_token abandoned = {});
boost::asio::awaitable<Result<ReportResult>> ratio(pg::Pool& db, Report report, std::stop_token abandoned = {});
// The table evaluator with its result in page text form, each cell printed straight from the
// text the server sent; the same errors, the same statement, the same rows.
boost::asio::awaitable<Result<TableText>> tableText(pg::Pool& db, Report report,
                                                    std::stop_token abandoned = {});

// A chart report's result in the form its page uses: the column names, the number of rows and
// the chart data, which is resultScriptJson of the result Evaluate gives (JSON, or the comment
// that stands for JSON that could not be encoded).
struct ChartData {
  std::vector<std::string> Columns;  // as ReportResult::Columns
  size_t RowCount = 0;               // as ReportResult::rowCount()
  std::string Json;
};

// Evaluates a progress or ratio report into its chart data: the same statement, the same rows
// and the same errors as Evaluate, with each value's JSON written straight from the text the
// server sent where that text fixes it (times in the usual form, decimal numbers of up to 15
// digits), the others read into values first. Any other type fails with "Unknown type".
boost::asio::awaitable<Result<ChartData>> chartData(pg::Pool& db, Report report,
                                                    std::stop_token abandoned = {});
// For benchmarks: the chart data of the rows that a report of type "progress" or "ratio" got
// from its statement, as chartData goes on once the statement has run.
Result<ChartData> chartDataOfRows(std::string_view type, const pg::Rows& rows);

// The result as compact JSON: {"columns":[...],"rows":[{...},...]}, null for an empty list,
// row members in byte order of their names. Fails for a value JSON cannot hold (NaN,
// infinities, years outside 0 to 9999) with the encoder's message.
Result<std::string> marshalResult(const ReportResult& r);
// What the report page writes for its chart data: marshalResult's JSON, or on failure
// text::jsonErrorComment of the error (" /* json: unsupported value: NaN */null ").
std::string resultScriptJson(const ReportResult& r);

}  // namespace merovane
