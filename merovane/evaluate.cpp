#include "merovane/evaluate.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "common/ascii.h"
#include "common/overloaded.h"
#include "merovane/database.h"
#include "pg/values.h"
#include "text/quote.h"

namespace merovane {

namespace {

using boost::asio::awaitable;
using text::Value;

Result<ReportResult> fail(std::string msg) { return {{}, Error(std::move(msg))}; }

// Sends the report's query, wrapped by limitResultRows, through the pool.
awaitable<Result<pg::Rows>> send(pg::Pool& db, const Report& report, std::stop_token abandoned) {
  co_return co_await db.query(limitResultRows(report.Query), std::move(abandoned));
}

std::vector<std::string> columnNames(const pg::Rows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.columnCount());
  for (int c = 0; c < rows.columnCount(); ++c) names.emplace_back(rows.columnName(c));
  return names;
}

// A floating-point number in text: optional sign, digits with an optional point, an optional
// exponent; or inf/infinity (optionally signed) or nan in any letter case. Nothing else, and
// nothing beyond the range of a double.
std::optional<double> parseFloatText(std::string_view s) {
  std::string_view body = s;
  bool negative = false, sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    sign = true;
    body.remove_prefix(1);
  }
  if (ascii::EqualsIgnoreCase(body, "inf") || ascii::EqualsIgnoreCase(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (!sign && ascii::EqualsIgnoreCase(body, "nan")) return std::nan("");
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // Read where it stands; a number outside the range from_chars reads goes through strtod,
  // which rounds the same way and tells underflow from overflow.
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc() && end == body.data() + body.size()) return negative ? -d : d;
  std::string copy(s);
  errno = 0;
  d = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

// The double slot: doubles unchanged, integers to the nearest double, texts read as numbers.
std::optional<double> toDouble(const Value& v) {
  return std::visit(Overloaded{
                        [](double d) -> std::optional<double> { return d; },
                        [](int64_t i) -> std::optional<double> { return static_cast<double>(i); },
                        [](const text::Bytes& b) { return parseFloatText(b.data); },
                        [](const std::string& s) { return parseFloatText(s); },
                        [](const auto&) -> std::optional<double> { return std::nullopt; },
                    },
                    v);
}

// The text slot: byte strings, integers, doubles and booleans; not times or nulls.
std::optional<std::string> toText(const Value& v) {
  return std::visit(Overloaded{
                        [](const text::Bytes& b) -> std::optional<std::string> { return b.data; },
                        [](const std::string& s) -> std::optional<std::string> { return s; },
                        [](int64_t i) -> std::optional<std::string> { return std::to_string(i); },
                        [](double d) -> std::optional<std::string> { return text::formatFloat(d); },
                        [](bool b) -> std::optional<std::string> { return b ? "true" : "false"; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    v);
}

std::string slotError(int column, std::string_view name, const Value& v, std::string_view slot) {
  return "cannot read column " + std::to_string(column) + " (" + text::quote(name) + "): a " +
         std::string(text::kindName(v)) + " value does not convert to " + std::string(slot);
}

// How every evaluator starts: the report must be of its type, its query is sent, and unless
// that ends the evaluation (an error, or no rows: an empty result) the rows come with a
// result that holds their column names.
struct Started {
  std::optional<Result<ReportResult>> finished;  // the answer when there is nothing to read
  pg::Rows rows;
  ReportResult result;
};

awaitable<Started> start(pg::Pool& db, const Report& report, std::string_view type, std::stop_token abandoned) {
  Started s;
  if (report.Type != type) {
    s.finished = fail("This report is not of type " + std::string(type));
    co_return s;
  }
  auto sent = co_await send(db, report, std::move(abandoned));
  if (sent.err) {
    s.finished = fail(sent.err.message());
    co_return s;
  }
  s.rows = std::move(sent.value);
  if (s.rows.rowCount() == 0) {
    s.finished = Result<ReportResult>{ReportResult{}, {}};
    co_return s;
  }
  s.result.Columns = columnNames(s.rows);
  co_return s;
}

}  // namespace

awaitable<Result<ReportResult>> table(pg::Pool& db, Report report, std::stop_token abandoned) {
  Started s = co_await start(db, report, "table", std::move(abandoned));
  if (s.finished) co_return std::move(*s.finished);
  const pg::Rows& rows = s.rows;
  ReportResult& result = s.result;
  const int nrow = rows.rowCount();
  const int ncol = static_cast<int>(result.Columns.size());
  if (ncol == 0) co_return fail("Table report results have to have at least 1 column (was 0)");
  // Byte strings arrive as text; every cell holds the value of its own column.
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Cells.resize(static_cast<size_t>(nrow) * ncol);
  text::Value* cell = result.Cells.data();
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c, ++cell) {
      if (Error e = decoder.decode(r, c, *cell)) co_return fail(e.message());
    }
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<TableText>> tableText(pg::Pool& db, Report report, std::stop_token abandoned) {
  Started s = co_await start(db, report, "table", std::move(abandoned));
  if (s.finished) co_return Result<TableText>{{}, std::move(s.finished->err)};
  const pg::Rows& rows = s.rows;
  TableText result;
  result.Columns = std::move(s.result.Columns);
  const int nrow = rows.rowCount();
  const int ncol = static_cast<int>(result.Columns.size());
  if (ncol == 0) {
    co_return Result<TableText>{
        {}, Error("Table report results have to have at least 1 column (was 0)")};
  }
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Ends.resize(static_cast<size_t>(nrow) * ncol);
  // One buffer for the whole table: a time prints in about 36 bytes, a number in a few.
  result.Text.reserve(result.Ends.size() * 32);
  size_t* end = result.Ends.data();
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c, ++end) {
      if (Error e = decoder.appendText(r, c, result.Text)) {
        co_return Result<TableText>{{}, Error(e.message())};
      }
      *end = result.Text.size();
    }
  }
  co_return Result<TableText>{std::move(result), {}};
}

awaitable<Result<ReportResult>> progress(pg::Pool& db, Report report, std::stop_token abandoned) {
  Started s = co_await start(db, report, "progress", std::move(abandoned));
  if (s.finished) co_return std::move(*s.finished);
  const pg::Rows& rows = s.rows;
  ReportResult& result = s.result;
  const std::string formatError =
      "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
  const int nrow = rows.rowCount();
  const int n = static_cast<int>(result.Columns.size());
  if (n < 2) {
    co_return fail("Progress report results have to have at least 2 columns (was " +
                   std::to_string(n) + ")");
  }
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Cells.resize(static_cast<size_t>(nrow) * n);
  text::Value* cell = result.Cells.data();
  for (int r = 0; r < nrow; ++r, cell += n) {
    // The first column holds the row's time; each further column a double.
    if (Error e = decoder.decode(r, 0, cell[0])) co_return fail(e.message());
    if (!std::holds_alternative<text::Time>(cell[0])) co_return fail(formatError);
    for (int c = 1; c < n; ++c) {
      // A number sent as text (numeric, say) is read where it stands; SQL NULL, whose text
      // is empty, reads as no number as it does through its value.
      if (decoder.deliversText(c)) {
        auto d = parseFloatText(rows.text(r, c));
        if (!d) co_return fail(formatError);
        cell[c] = *d;
        continue;
      }
      if (Error e = decoder.decode(r, c, cell[c])) co_return fail(e.message());
      auto d = toDouble(cell[c]);
      if (!d) co_return fail(formatError);
      cell[c] = *d;
    }
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<ReportResult>> ratio(pg::Pool& db, Report report, std::stop_token abandoned) {
  Started s = co_await start(db, report, "ratio", std::move(abandoned));
  if (s.finished) co_return std::move(*s.finished);
  const pg::Rows& rows = s.rows;
  ReportResult& result = s.result;
  const int nrow = rows.rowCount();
  const int n = static_cast<int>(result.Columns.size());
  if (n != 2) {
    co_return fail("Ratio report results have to have exactly 2 columns (was " +
                   std::to_string(n) + ")");
  }
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Cells.resize(static_cast<size_t>(nrow) * 2);
  text::Value* cell = result.Cells.data();
  for (int r = 0; r < nrow; ++r, cell += 2) {
    // The first column holds the label as text, the second the share as a double.
    if (Error e = decoder.decode(r, 0, cell[0])) co_return fail(e.message());
    if (!std::holds_alternative<std::string>(cell[0])) {
      auto label = toText(cell[0]);
      if (!label) co_return fail(slotError(0, result.Columns[0], cell[0], "string"));
      cell[0] = std::move(*label);
    }
    if (decoder.deliversText(1)) {
      auto size = parseFloatText(rows.text(r, 1));
      if (!size) co_return fail("Ratio report results have to be of format <string, numeric>");
      cell[1] = *size;
      continue;
    }
    if (Error e = decoder.decode(r, 1, cell[1])) co_return fail(e.message());
    auto size = toDouble(cell[1]);
    if (!size) co_return fail("Ratio report results have to be of format <string, numeric>");
    cell[1] = *size;
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<ReportResult>> Evaluate(pg::Pool& db, Report report, std::stop_token abandoned) {
  if (report.Type == "ratio") co_return co_await ratio(db, std::move(report), std::move(abandoned));
  if (report.Type == "table") co_return co_await table(db, std::move(report), std::move(abandoned));
  if (report.Type == "progress") co_return co_await progress(db, std::move(report), std::move(abandoned));
  co_return fail("Unknown type");
}

namespace {

// Column indices ordered by name (byte order), columns of one name in column order.
std::vector<size_t> byName(const std::vector<std::string>& columns) {
  std::vector<size_t> order(columns.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  return order;
}

}  // namespace

std::vector<size_t> nameColumns(const std::vector<std::string>& columns) {
  std::vector<size_t> out(columns.size());
  const std::vector<size_t> order = byName(columns);
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && columns[order[j + 1]] == columns[order[i]]) ++j;
    for (size_t k = i; k <= j; ++k) out[order[k]] = order[j];
    i = j + 1;
  }
  return out;
}

std::vector<size_t> ReportResult::nameColumns() const { return merovane::nameColumns(Columns); }

std::vector<size_t> memberColumns(const std::vector<std::string>& columns) {
  std::vector<size_t> out;
  const std::vector<size_t> order = byName(columns);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && columns[order[i + 1]] == columns[order[i]]) continue;
    out.push_back(order[i]);
  }
  return out;
}

std::vector<size_t> ReportResult::memberColumns() const { return merovane::memberColumns(Columns); }

ResultRow ReportResult::rowMapForTest(size_t i) const {
  ResultRow m;
  const auto values = row(i);
  for (size_t c = 0; c < Columns.size(); ++c) m[Columns[c]] = values[c];
  return m;
}

Result<std::string> marshalResult(const ReportResult& r) {
  std::string out = "{\"columns\":";
  const size_t nrow = r.rowCount();
  if (r.Columns.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Columns.size(); ++i) {
      if (i) out += ',';
      text::appendJsonString(out, r.Columns[i]);
    }
    out += ']';
  }
  out += ",\"rows\":";
  if (nrow == 0) {
    out += "null";
  } else {
    // Each member's name, written once: "name":
    const std::vector<size_t> members = r.memberColumns();
    std::vector<std::string> keys;
    keys.reserve(members.size());
    size_t keyBytes = 0;
    for (size_t m : members) {
      std::string& key = keys.emplace_back();
      text::appendJsonString(key, r.Columns[m]);
      key += ':';
      keyBytes += key.size();
    }
    out.reserve(out.size() + nrow * (keyBytes + members.size() * 16 + 2) + 2);
    out += '[';
    for (size_t i = 0; i < nrow; ++i) {
      if (i) out += ',';
      out += '{';
      const auto values = r.row(i);
      for (size_t k = 0; k < members.size(); ++k) {
        if (k) out += ',';
        out += keys[k];
        if (Error e = text::appendJsonValue(out, values[members[k]])) return {{}, e};
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return {std::move(out), {}};
}

std::string resultScriptJson(const ReportResult& r) {
  auto json = marshalResult(r);
  if (json.err) return text::jsonErrorComment(json.err);
  return std::move(json.value);
}

namespace {

const char kProgressFormat[] =
    "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
const char kRatioFormat[] = "Ratio report results have to be of format <string, numeric>";

// Writes the chart data JSON of a result row by row, as marshalResult writes it for the values
// the evaluator delivers: the JSON of each value of a row is appended to buffer() column by
// column, then the row is written as an object of its members in name order. A value whose
// JSON fails (NaN, a year out of range) makes the whole JSON that failure's comment once a
// row prints it as a member.
class ChartJson {
 public:
  ChartJson(const std::vector<std::string>& columns, size_t nrow)
      : nrow_(nrow), ends_(columns.size()) {
    out_ = "{\"columns\":[";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out_ += ',';
      text::appendJsonString(out_, columns[i]);
    }
    out_ += "],\"rows\":[";
    headerSize_ = out_.size();
    members_ = memberColumns(columns);
    keyEnds_.reserve(members_.size());
    keys_.reserve(headerSize_);
    for (size_t k = 0; k < members_.size(); ++k) {
      if (k) keys_ += ',';
      text::appendJsonString(keys_, columns[members_[k]]);
      keys_ += ':';
      keyEnds_.push_back(keys_.size());
    }
  }

  // Where the current value's JSON goes.
  std::string& buffer() { return row_; }
  // Ends the current value: its JSON is what buffer() gained since the last value.
  void endValue() { ends_[col_++] = row_.size(); }
  // Ends the current value, which has no JSON: err says why.
  void failValue(Error err) {
    if (!failed_) rowErrors_.emplace_back(col_, std::move(err));
    endValue();
  }
  // Ends the current value with the outcome of appending its JSON.
  void endValue(Error err) {
    if (err) {
      failValue(std::move(err));
    } else {
      endValue();
    }
  }
  void endRow() {
    if (!failed_) writeRow();
    row_.clear();
    rowErrors_.clear();
    col_ = 0;
  }
  // The JSON of the rows written, or the comment of the first failure.
  std::string finish() {
    if (failed_) return text::jsonErrorComment(error_);
    out_ += "]}";
    return std::move(out_);
  }

 private:
  void writeRow() {
    out_ += rows_++ ? ",{" : "{";
    size_t keyStart = 0;
    for (size_t k = 0; k < members_.size(); ++k) {
      const size_t c = members_[k];
      for (auto& [col, err] : rowErrors_) {
        if (col == c) {
          failed_ = true;
          error_ = std::move(err);
          return;
        }
      }
      out_.append(keys_, keyStart, keyEnds_[k] - keyStart);
      keyStart = keyEnds_[k];
      const size_t start = c == 0 ? 0 : ends_[c - 1];
      out_.append(row_, start, ends_[c] - start);
    }
    out_ += '}';
    if (rows_ == 1) {
      // The rest of the rows take about as much as the first, give or take an eighth.
      const size_t first = out_.size() - headerSize_;
      out_.reserve(out_.size() + (first + first / 8 + 1) * (nrow_ - 1) + 2);
    }
  }

  size_t nrow_;
  size_t headerSize_ = 0;
  std::vector<size_t> members_;
  std::string keys_;             // each member's "name": one after another, a comma between
  std::vector<size_t> keyEnds_;  // where each member's key ends in keys_
  std::string out_;
  size_t rows_ = 0;
  std::string row_;            // the JSON of the current row's values, column after column
  std::vector<size_t> ends_;   // where each column's JSON ends in row_
  size_t col_ = 0;
  std::vector<std::pair<size_t, Error>> rowErrors_;  // the current row's values without JSON
  bool failed_ = false;
  Error error_;
};

// The number slot of a chart value: its JSON ended in json, from the server's text when that
// fixes it, else from the double it reads as. Fails with notNumber when the value reads as no
// number, and with the decoding's message when its text does not decode.
Error appendNumber(pg::Decoder& decoder, const pg::Rows& rows, int r, int c, bool asSent,
                   ChartJson& json, const char* notNumber) {
  const std::string_view s = rows.text(r, c);
  if (asSent && text::appendDecimalAsFloat(json.buffer(), s)) {
    json.endValue();
    return {};
  }
  std::optional<double> d;
  if (decoder.deliversText(c)) {
    d = parseFloatText(s);
  } else {
    Value v;
    if (Error e = decoder.decode(r, c, v)) return Error(e.message());
    d = toDouble(v);
  }
  if (!d) return Error(notNumber);
  json.endValue(text::appendJsonValue(json.buffer(), Value(*d)));
  return {};
}

// The chart data of the rows of a progress report (at least one row).
Result<ChartData> progressChart(const pg::Rows& rows, std::vector<std::string> columns) {
  using R = Result<ChartData>;
  ChartData data;
  data.Columns = std::move(columns);
  const int nrow = rows.rowCount();
  const int n = static_cast<int>(data.Columns.size());
  if (n < 2) {
    return R{{}, Error("Progress report results have to have at least 2 columns (was " +
                          std::to_string(n) + ")")};
  }
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  std::vector<bool> asSent(n);
  for (int c = 1; c < n; ++c) asSent[c] = decoder.numbersAsSent(c);
  ChartJson json(data.Columns, static_cast<size_t>(nrow));
  for (int r = 0; r < nrow; ++r) {
    // The first column holds the row's time; each further column a double.
    if (decoder.appendUsualTimeJson(r, 0, json.buffer())) {
      json.endValue();
    } else {
      Value t;
      if (Error e = decoder.decode(r, 0, t)) return R{{}, Error(e.message())};
      if (!std::holds_alternative<text::Time>(t)) return R{{}, Error(kProgressFormat)};
      json.endValue(text::appendJsonValue(json.buffer(), t));
    }
    for (int c = 1; c < n; ++c) {
      Error e = appendNumber(decoder, rows, r, c, asSent[c], json, kProgressFormat);
      if (e) return R{{}, std::move(e)};
    }
    json.endRow();
  }
  data.RowCount = static_cast<size_t>(nrow);
  data.Json = json.finish();
  return R{std::move(data), {}};
}

// The chart data of the rows of a ratio report (at least one row).
Result<ChartData> ratioChart(const pg::Rows& rows, std::vector<std::string> columns) {
  using R = Result<ChartData>;
  ChartData data;
  data.Columns = std::move(columns);
  const int nrow = rows.rowCount();
  const int n = static_cast<int>(data.Columns.size());
  if (n != 2) {
    return R{{}, Error("Ratio report results have to have exactly 2 columns (was " +
                          std::to_string(n) + ")")};
  }
  pg::Decoder decoder(rows, /*bytesAsText=*/true);
  const bool labelAsSent = decoder.deliversText(0);
  const bool sizeAsSent = decoder.numbersAsSent(1);
  ChartJson json(data.Columns, static_cast<size_t>(nrow));
  for (int r = 0; r < nrow; ++r) {
    // The first column holds the label as text, the second the share as a double.
    const std::string_view label = rows.text(r, 0);
    if (labelAsSent && !(label.empty() && rows.isNull(r, 0))) {
      text::appendJsonString(json.buffer(), label);
    } else {
      Value v;
      if (Error e = decoder.decode(r, 0, v)) return R{{}, Error(e.message())};
      if (const auto* text = std::get_if<std::string>(&v)) {
        text::appendJsonString(json.buffer(), *text);
      } else {
        auto converted = toText(v);
        if (!converted) return R{{}, Error(slotError(0, data.Columns[0], v, "string"))};
        text::appendJsonString(json.buffer(), *converted);
      }
    }
    json.endValue();
    Error e = appendNumber(decoder, rows, r, 1, sizeAsSent, json, kRatioFormat);
    if (e) return R{{}, std::move(e)};
    json.endRow();
  }
  data.RowCount = static_cast<size_t>(nrow);
  data.Json = json.finish();
  return R{std::move(data), {}};
}

}  // namespace

Result<ChartData> chartDataOfRows(std::string_view type, const pg::Rows& rows) {
  // As start() leaves them: no rows make an empty result.
  if (rows.rowCount() == 0) return {{{}, 0, resultScriptJson(ReportResult{})}, {}};
  if (type == "progress") return progressChart(rows, columnNames(rows));
  return ratioChart(rows, columnNames(rows));
}

awaitable<Result<ChartData>> chartData(pg::Pool& db, Report report, std::stop_token abandoned) {
  if (report.Type != "progress" && report.Type != "ratio") {
    co_return Result<ChartData>{{}, Error("Unknown type")};
  }
  Started s = co_await start(db, report, report.Type, std::move(abandoned));
  if (s.finished) {
    co_return Result<ChartData>{{{}, 0, resultScriptJson(s.finished->value)},
                                std::move(s.finished->err)};
  }
  if (report.Type == "progress") co_return progressChart(s.rows, std::move(s.result.Columns));
  co_return ratioChart(s.rows, std::move(s.result.Columns));
}

}  // namespace merovane
