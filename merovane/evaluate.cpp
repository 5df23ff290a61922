#include "merovane/evaluate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "merovane/database.h"
#include "pg/values.h"
#include "text/quote.h"

namespace merovane {

namespace {

using boost::asio::awaitable;
using text::Value;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Result<ReportResult> fail(std::string msg) { return {{}, Error(std::move(msg))}; }

// Sends the report's query, wrapped by limitResultRows, through the pool.
awaitable<Result<pg::Rows>> send(const Report& report) {
  std::shared_ptr<pg::Pool> pool = db;
  if (!pool) co_return Result<pg::Rows>{{}, Error("pq: the database connection pool is not open")};
  co_return co_await pool->query(limitResultRows(report.Query));
}

std::vector<std::string> columnNames(const pg::Rows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.columnCount());
  for (int c = 0; c < rows.columnCount(); ++c) names.emplace_back(rows.columnName(c));
  return names;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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
  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (!sign && equalsIgnoreCase(body, "nan")) return std::nan("");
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
  std::string copy(s);
  errno = 0;
  double d = std::strtod(copy.c_str(), nullptr);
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

}  // namespace

awaitable<Result<ReportResult>> table(Report report) {
  if (report.Type != "table") co_return fail("This report is not of type table");
  auto sent = co_await send(report);
  if (sent.err) co_return fail(sent.err.message());
  const pg::Rows& rows = sent.value;
  ReportResult result;
  for (int r = 0; r < rows.rowCount(); ++r) {
    if (r == 0) result.Columns = columnNames(rows);
    if (result.Columns.empty()) {
      co_return fail("Table report results have to have at least 1 column (was 0)");
    }
    ResultRow row;
    for (int c = 0; c < static_cast<int>(result.Columns.size()); ++c) {
      auto v = pg::valueAt(rows, r, c);
      if (v.err) co_return fail(v.err.message());
      if (auto* b = std::get_if<text::Bytes>(&v.value)) {
        std::string bytes = std::move(b->data);  // moved out before the variant changes kind
        v.value = std::move(bytes);
      }
      row[result.Columns[c]] = std::move(v.value);
    }
    result.Rows.push_back(std::move(row));
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<ReportResult>> progress(Report report) {
  if (report.Type != "progress") co_return fail("This report is not of type progress");
  auto sent = co_await send(report);
  if (sent.err) co_return fail(sent.err.message());
  const pg::Rows& rows = sent.value;
  const std::string formatError =
      "Progress report results have to be of format <timestamp, numeric1, ..., numericN,>";
  ReportResult result;
  for (int r = 0; r < rows.rowCount(); ++r) {
    if (r == 0) result.Columns = columnNames(rows);
    const int n = static_cast<int>(result.Columns.size());
    if (n < 2) {
      co_return fail("Progress report results have to have at least 2 columns (was " +
                     std::to_string(n) + ")");
    }
    auto first = pg::valueAt(rows, r, 0);
    if (first.err) co_return fail(first.err.message());
    auto* when = std::get_if<text::Time>(&first.value);
    if (when == nullptr) co_return fail(formatError);
    std::vector<double> values;
    values.reserve(n - 1);
    for (int c = 1; c < n; ++c) {
      auto v = pg::valueAt(rows, r, c);
      if (v.err) co_return fail(v.err.message());
      auto d = toDouble(v.value);
      if (!d) co_return fail(formatError);
      values.push_back(*d);
    }
    ResultRow row;
    row[result.Columns[0]] = std::move(*when);
    for (int c = 1; c < n; ++c) row[result.Columns[c]] = values[c - 1];
    result.Rows.push_back(std::move(row));
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<ReportResult>> ratio(Report report) {
  if (report.Type != "ratio") co_return fail("This report is not of type ratio");
  auto sent = co_await send(report);
  if (sent.err) co_return fail(sent.err.message());
  const pg::Rows& rows = sent.value;
  ReportResult result;
  for (int r = 0; r < rows.rowCount(); ++r) {
    if (r == 0) result.Columns = columnNames(rows);
    const int n = static_cast<int>(result.Columns.size());
    if (n != 2) {
      co_return fail("Ratio report results have to have exactly 2 columns (was " +
                     std::to_string(n) + ")");
    }
    auto first = pg::valueAt(rows, r, 0);
    if (first.err) co_return fail(first.err.message());
    auto label = toText(first.value);
    if (!label) co_return fail(slotError(0, result.Columns[0], first.value, "string"));
    auto second = pg::valueAt(rows, r, 1);
    if (second.err) co_return fail(second.err.message());
    auto size = toDouble(second.value);
    if (!size) co_return fail("Ratio report results have to be of format <string, numeric>");
    ResultRow row;
    row[result.Columns[0]] = std::move(*label);
    row[result.Columns[1]] = *size;
    result.Rows.push_back(std::move(row));
  }
  co_return Result<ReportResult>{std::move(result), {}};
}

awaitable<Result<ReportResult>> Evaluate(Report report) {
  if (report.Type == "ratio") co_return co_await ratio(std::move(report));
  if (report.Type == "table") co_return co_await table(std::move(report));
  if (report.Type == "progress") co_return co_await progress(std::move(report));
  co_return fail("Unknown type");
}

Result<std::string> marshalResult(const ReportResult& r) {
  std::string out = "{\"columns\":";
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
  if (r.Rows.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Rows.size(); ++i) {
      if (i) out += ',';
      out += '{';
      bool firstMember = true;
      for (const auto& [name, value] : r.Rows[i]) {
        if (!firstMember) out += ',';
        firstMember = false;
        text::appendJsonString(out, name);
        out += ':';
        if (Error e = text::appendJsonValue(out, value)) return {{}, e};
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

}  // namespace merovane
