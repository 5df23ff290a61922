// CPU time per result of the table page's own work on a fetched result: decoding the rows
// into a ReportResult as the table evaluator does, printing every cell in its page text form
// and HTML-escaping it; and the same page texts read straight from the delivered text. The
// result (128 rows of an int8, a 32-character text and a timestamptz) is fetched once through
// libpq from the server the PG* variables name, e.g. under scripts/with-postgres.
// Likewise the chart pages' data: 128 rows of a progress report (a timestamptz, a numeric, a
// double and an integer) and of a ratio report (a text and a numeric), made into their chart
// JSON from decoded values and straight from the delivered text.
#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <string>
#include <vector>

#include "merovane/evaluate.h"
#include "pg/pool.h"
#include "pg/values.h"
#include "text/value.h"

namespace {

constexpr const char* kQuery =
    "SELECT * FROM ( SELECT g AS n, md5(g::text) AS h, now() AS t FROM generate_series(1, 500) g "
    ") xs LIMIT 128";

constexpr const char* kProgressQuery =
    "SELECT * FROM ( SELECT timestamptz '2026-01-01 00:00:00+00' + g * interval '1 hour' AS at, "
    "g * 1.25 AS done, (g % 7)::float8 / 3 AS rate, g AS n FROM generate_series(1, 500) g "
    ") xs LIMIT 128";
constexpr const char* kRatioQuery =
    "SELECT * FROM ( SELECT 'share ' || g AS label, (g % 11) + 0.5 AS size "
    "FROM generate_series(1, 500) g ) xs LIMIT 128";

// The rows of query, fetched through libpq.
merovane::pg::Rows fetch(const char* query) {
  PGconn* conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "decode_bench: %s", PQerrorMessage(conn));
    std::exit(1);
  }
  PGresult* res = PQexec(conn, query);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "decode_bench: %s", PQerrorMessage(conn));
    std::exit(1);
  }
  const char* tz = PQparameterStatus(conn, "TimeZone");
  merovane::pg::Rows r(res, merovane::pg::ZoneName::of(tz ? tz : ""));
  PQfinish(conn);
  return r;
}

// The result, fetched once.
const merovane::pg::Rows& fetched() {
  static const merovane::pg::Rows rows = fetch(kQuery);
  return rows;
}

// As the table evaluator does it.
merovane::ReportResult decode(const merovane::pg::Rows& rows) {
  merovane::ReportResult result;
  const int nrow = rows.rowCount(), ncol = rows.columnCount();
  for (int c = 0; c < ncol; ++c) result.Columns.emplace_back(rows.columnName(c));
  merovane::pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Cells.resize(static_cast<size_t>(nrow) * ncol);
  merovane::text::Value* cell = result.Cells.data();
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c, ++cell) {
      if (merovane::Error e = decoder.decode(r, c, *cell)) {
        std::fprintf(stderr, "decode_bench: %s\n", e.message().c_str());
        std::exit(1);
      }
    }
  }
  return result;
}

// The cells' texts one after another, then their escaped forms.
void print(const merovane::ReportResult& result, std::string& cells, std::string& page) {
  cells.clear();
  page.clear();
  for (const auto& v : result.Cells) {
    const size_t start = cells.size();
    merovane::text::appendValue(cells, v);
    merovane::text::appendHtmlEscaped(page, std::string_view(cells).substr(start));
  }
}

void BM_DecodeAndPrint(benchmark::State& state) {
  const auto& rows = fetched();
  std::string cells, page;
  for (auto _ : state) {
    auto result = decode(rows);
    print(result, cells, page);
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_DecodeAndPrint);

// As the table page reads a result: each cell's page text straight from the delivered text
// into one buffer (Decoder::appendText), then escaped.
void BM_PageTextAndEscape(benchmark::State& state) {
  const auto& rows = fetched();
  const int nrow = rows.rowCount(), ncol = rows.columnCount();
  std::string cells, page;
  std::vector<size_t> ends(static_cast<size_t>(nrow) * ncol);
  for (auto _ : state) {
    cells.clear();
    page.clear();
    merovane::pg::Decoder decoder(rows, /*bytesAsText=*/true);
    size_t* end = ends.data();
    for (int r = 0; r < nrow; ++r) {
      for (int c = 0; c < ncol; ++c, ++end) {
        if (merovane::Error e = decoder.appendText(r, c, cells)) {
          std::fprintf(stderr, "decode_bench: %s\n", e.message().c_str());
          std::exit(1);
        }
        *end = cells.size();
      }
    }
    size_t start = 0;
    for (size_t e : ends) {
      merovane::text::appendHtmlEscaped(page, std::string_view(cells).substr(start, e - start));
      start = e;
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_PageTextAndEscape);

void BM_Decode(benchmark::State& state) {
  const auto& rows = fetched();
  for (auto _ : state) {
    auto result = decode(rows);
    benchmark::DoNotOptimize(result.Cells.data());
  }
}
BENCHMARK(BM_Decode);

void BM_PrintValues(benchmark::State& state) {
  const auto result = decode(fetched());
  std::string cells;
  for (auto _ : state) {
    cells.clear();
    for (const auto& v : result.Cells) merovane::text::appendValue(cells, v);
    benchmark::DoNotOptimize(cells.data());
  }
}
BENCHMARK(BM_PrintValues);

void BM_HtmlEscape(benchmark::State& state) {
  const auto result = decode(fetched());
  std::string cells, page;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& v : result.Cells) {
    const size_t start = cells.size();
    merovane::text::appendValue(cells, v);
    spans.emplace_back(start, cells.size() - start);
  }
  for (auto _ : state) {
    page.clear();
    for (auto [start, len] : spans) {
      merovane::text::appendHtmlEscaped(page, std::string_view(cells).substr(start, len));
    }
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_HtmlEscape);

// As the chart evaluators read a result into values: the first column of a progress report
// as a time (of a ratio report as text), every other one as a double.
merovane::ReportResult chartValues(const merovane::pg::Rows& rows, bool progress) {
  merovane::ReportResult result;
  const int nrow = rows.rowCount(), ncol = rows.columnCount();
  for (int c = 0; c < ncol; ++c) result.Columns.emplace_back(rows.columnName(c));
  merovane::pg::Decoder decoder(rows, /*bytesAsText=*/true);
  result.Cells.resize(static_cast<size_t>(nrow) * ncol);
  merovane::text::Value* cell = result.Cells.data();
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c, ++cell) {
      if (c > 0 && decoder.deliversText(c)) {
        const std::string text(rows.text(r, c));
        *cell = std::strtod(text.c_str(), nullptr);
        continue;
      }
      if (merovane::Error e = decoder.decode(r, c, *cell)) {
        std::fprintf(stderr, "decode_bench: %s\n", e.message().c_str());
        std::exit(1);
      }
      if (c == 0 && progress != std::holds_alternative<merovane::text::Time>(*cell)) std::exit(1);
      if (const auto* i = std::get_if<int64_t>(cell); i && c > 0) *cell = static_cast<double>(*i);
    }
  }
  return result;
}

void chartFromValues(benchmark::State& state, const merovane::pg::Rows& rows, bool progress) {
  std::string json;
  for (auto _ : state) {
    json = merovane::resultScriptJson(chartValues(rows, progress));
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

void chartFromText(benchmark::State& state, const merovane::pg::Rows& rows, const char* type) {
  std::string json;
  for (auto _ : state) {
    auto data = merovane::chartDataOfRows(type, rows);
    if (data.err) std::exit(1);
    json = std::move(data.value.Json);
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

const merovane::pg::Rows& progressRows() {
  static const merovane::pg::Rows rows = fetch(kProgressQuery);
  return rows;
}
const merovane::pg::Rows& ratioRows() {
  static const merovane::pg::Rows rows = fetch(kRatioQuery);
  return rows;
}

// The progress chart's data from decoded values (as the page made it before chartData), and
// straight from the delivered text (chartData).
void BM_ProgressJsonFromValues(benchmark::State& state) { chartFromValues(state, progressRows(), true); }
BENCHMARK(BM_ProgressJsonFromValues);
void BM_ProgressJsonFromText(benchmark::State& state) { chartFromText(state, progressRows(), "progress"); }
BENCHMARK(BM_ProgressJsonFromText);
void BM_RatioJsonFromValues(benchmark::State& state) { chartFromValues(state, ratioRows(), false); }
BENCHMARK(BM_RatioJsonFromValues);
void BM_RatioJsonFromText(benchmark::State& state) { chartFromText(state, ratioRows(), "ratio"); }
BENCHMARK(BM_RatioJsonFromText);

}  // namespace

BENCHMARK_MAIN();
