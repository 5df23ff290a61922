#include "merovane/handler.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/form.h"
#include "http/path.h"
#include "logger/global.h"
#include "merovane/bindata.h"
#include "merovane/evaluate.h"
#include "merovane/library_response.h"
#include "merovane/misc.h"
#include "merovane/report.h"
#include "merovane/security_headers.h"
#include "merovane/template.h"
#include "text/value.h"

namespace merovane {

namespace asio = boost::asio;

namespace {

// What a handler's error lines start with: its name, and the report id when it has one
// ("handleReportShow(1f)", "handleReportList()"). Kept as its parts, which a page that goes
// well never puts together.
struct LogLabel {
  std::string_view handler;
  std::string_view id;
};

// Logs err under label at error level: "LABEL: ERROR".
void logError(LogLabel label, const Error& err) {
  logger::Log->Err("%s(%s): %s", label.handler, label.id, err);
}

// Renders a page. When rendering fails, logs the error under label, answers 500 and returns
// nothing: a page goes out only when it rendered completely.
// kind picks the template's size hint for the page buffer (Template::RenderToString).
std::optional<std::string> render(const Service& svc, rest::Context& ctx, const Template& tpl,
                                  const PageValue& d, LogLabel label, size_t kind = 0) {
  auto page = tpl.RenderToString(d, kind);
  if (page.err) {
    logError(label, page.err);
    renderError(*svc.pages.tplError, ctx, 500, "Error rendering template");
    return std::nullopt;
  }
  return std::move(page.value);
}

// Render and send, with the page headers for the page's script nonce.
void renderPage(const Service& svc, rest::Context& ctx, const Template& tpl, const PageValue& d,
                std::string_view nonce, LogLabel label, size_t kind = 0) {
  if (auto page = render(svc, ctx, tpl, d, label, kind)) {
    setPageHeaders(ctx.Writer, nonce);
    ctx.Writer.Write(std::move(*page));
  }
}

// The kinds of report page, whose sizes differ: each has its own size hint.
enum class PageKind : size_t { kTable, kProgress, kRatio, kError };

void redirect(rest::Context& ctx, const std::string& target) {
  http::Redirect(ctx.Writer, ctx.Request, target, 303);
}

// The page data of a report, as the fields of an object: the texts stay in r and idURL.
constexpr size_t kReportFields = 8;
void reportFields(const Report& r, const std::string& idURL, PageField* f) {
  f[0] = {"Id", PageValue::Text(r.Id)};
  f[1] = {"IdURL", PageValue::Text(idURL)};
  f[2] = {"Name", PageValue::Text(r.Name)};
  f[3] = {"Type", PageValue::Text(r.Type)};
  f[4] = {"Query", PageValue::Text(r.Query)};
  f[5] = {"IsTable", PageValue::Bool(r.IsTable())};
  f[6] = {"IsProgress", PageValue::Bool(r.IsProgress())};
  f[7] = {"IsRatio", PageValue::Bool(r.IsRatio())};
}

// The table data of a result: RowCount, Columns, and for a table Rows with the Cells of each
// row in column order, every value in its page text form. The cells are lists of texts that
// point into the table's text, which the template prints without a value made for each. A
// chart's page reads no rows: its data goes to the page as JSON.
class ResultPage {
 public:
  explicit ResultPage(const TableText& t) {
    const size_t nrow = t.rowCount(), ncol = t.Columns.size();
    init(t.Columns, nrow);
    // The cell under each column shows the value of the last column with its name.
    const std::vector<size_t> shown = nameColumns(t.Columns);
    // The cells in the table's order, read straight along its text.
    cells_.resize(nrow * ncol);
    const char* text = t.Text.data();
    size_t start = 0;
    for (size_t k = 0; k < cells_.size(); ++k) {
      cells_[k] = std::string_view(text + start, t.Ends[k] - start);
      start = t.Ends[k];
    }
    // With a repeated name, a row's cells are its own, each from the column shown under it.
    bool repeated = false;
    for (size_t c = 0; c < ncol; ++c) repeated = repeated || shown[c] != c;
    if (repeated) {
      std::vector<std::string_view> row(ncol);
      for (size_t r = 0; r < nrow; ++r) {
        std::string_view* cells = cells_.data() + r * ncol;
        for (size_t c = 0; c < ncol; ++c) row[c] = cells[shown[c]];
        std::copy(row.begin(), row.end(), cells);
      }
    }
    rowFields_.reserve(nrow);
    rows_.reserve(nrow);
    for (size_t r = 0; r < nrow; ++r) {
      rowFields_.push_back({"Cells", PageValue::TextList(cells_.data() + r * ncol, ncol)});
      rows_.push_back(PageValue::Object(&rowFields_.back(), 1));
    }
    fields_[2] = {"Rows", PageValue::List(rows_)};
    nfields_ = 3;
  }
  explicit ResultPage(const ChartData& c) { init(c.Columns, c.RowCount); }
  ResultPage(const ResultPage&) = delete;
  ResultPage& operator=(const ResultPage&) = delete;

  PageValue value() const { return PageValue::Object(fields_, nfields_); }

 private:
  void init(const std::vector<std::string>& names, size_t nrow) {
    rowCount_ = std::to_string(nrow);
    columns_.reserve(names.size());
    for (const auto& c : names) columns_.push_back(PageValue::Text(c));
    fields_[0] = {"RowCount", PageValue::Text(rowCount_)};
    fields_[1] = {"Columns", PageValue::List(columns_)};
  }

  std::string rowCount_;
  std::vector<PageValue> columns_;
  std::vector<std::string_view> cells_;  // row after row
  std::vector<PageField> rowFields_;     // each row's Cells
  std::vector<PageValue> rows_;          // each row, an object of its Cells
  PageField fields_[3];
  size_t nfields_ = 2;
};

// The report a page or a save is about: the report, or no report (found.value empty) and
// why: the store failed (found.err) or holds no report under id.
Result<std::optional<Report>> loadReport(const Service& svc, const std::string& id) {
  return GetReportById(*svc.store, id);
}

// Answers a loadReport that found no report: 500 with the store's error logged under label,
// or 404 when there is no such report.
void renderLoadFailure(const Service& svc, rest::Context& ctx, LogLabel label,
                       const Error& err) {
  if (err) {
    logError(label, err);
    renderError(*svc.pages.tplError, ctx, 500, "Error retrieving reports");
  } else {
    renderError(*svc.pages.tplError, ctx, 404, "Report not found");
  }
}

// The save routes match on the action in the query string, which the handlers read again:
// a malformed escape anywhere in it (?action=insert&x=%zz) makes it read empty. Such a
// request is refused as one with an unknown action (400, logged); true when it was.
bool refuseUnknownAction(const Service& svc, rest::Context& ctx, std::string_view routeAction) {
  const std::string action = ctx.UrlVar("action");
  if (action == routeAction) return false;
  const std::string msg = "unknown action '" + action + "'";
  logger::Log->Err("handleReportSave(): %s", msg);
  renderError(*svc.pages.tplError, ctx, 400, msg);
  return true;
}

// The fields that both save routes take from the form.
void readTypeAndQuery(const rest::Context& ctx, Report& report) {
  report.Type = ctx.Request.FormValue("type");
  report.Query = ctx.Request.FormValue("query");
}

}  // namespace

namespace {

// The list page when it is not kept: read, render, keep (when the store gave a version) and
// send.
asio::awaitable<void> renderReportList(Service& svc, rest::Context ctx,
                                       std::shared_ptr<const Template> tpl,
                                       std::optional<store::Version> version) {
  auto reports = GetAllReports(*svc.store);
  if (reports.err) {
    logError(LogLabel{"handleReportList", {}}, reports.err);
    renderError(*svc.pages.tplError, ctx, 500, "Error retrieving reports");
    co_return;
  }
  const auto& all = reports.value;
  std::vector<std::string> idURLs;
  idURLs.reserve(all.size());
  std::vector<PageField> fields(all.size() * kReportFields);
  std::vector<PageValue> items;
  items.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    idURLs.push_back(http::EscapePath(all[i].Id));
    reportFields(all[i], idURLs.back(), &fields[i * kReportFields]);
    items.push_back(PageValue::Object(&fields[i * kReportFields], kReportFields));
  }
  const PageField root[] = {{"Reports", PageValue::List(items)}};
  auto page = render(svc, ctx, *tpl, PageValue::Object(root, 1), LogLabel{"handleReportList", {}});
  if (!page) co_return;
  // The list has no inline script, so its page needs no nonce and can be sent again as it is,
  // its header fields and all.
  if (!version) {
    setPageHeaders(ctx.Writer, {});
    ctx.Writer.Write(std::move(*page));
    co_return;
  }
  http::Headers headers;
  setPageHeaders(headers, {});
  auto kept = std::make_shared<const http::PreparedAnswer>(200, std::move(headers), std::move(*page));
  svc.listCache.Keep(tpl.get(), *version, kept);
  ctx.Writer.WritePrepared(std::move(kept));
}

}  // namespace

// Not a coroutine itself: a kept page is sent without one, and only a page to render starts
// one.
asio::awaitable<void> handleReportList(Service& svc, rest::Context ctx) {
  // Without a version (the store is not open) the page is built, and fails, as usual.
  std::shared_ptr<const Template> tpl = svc.pages.tplReportList;
  auto version = svc.store->CurrentVersion();
  if (version.err) return renderReportList(svc, ctx, std::move(tpl), std::nullopt);
  if (auto page = svc.listCache.Find(tpl.get(), version.value)) {
    ctx.Writer.WritePrepared(std::move(page));
    return http::Answered();
  }
  return renderReportList(svc, ctx, std::move(tpl), std::move(version.value));
}

asio::awaitable<void> handleReportShow(Service& svc, rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  const LogLabel label{"handleReportShow", id};
  auto found = loadReport(svc, id);
  if (!found.value) {
    renderLoadFailure(svc, ctx, label, found.err);
    co_return;
  }
  const Report& report = *found.value;
  const std::string idURL = http::EscapePath(report.Id);
  PageField reportData[kReportFields];
  reportFields(report, idURL, reportData);
  const std::stop_token clientGone = ctx.Request.ClientGone();
  // A table is read straight into the texts its page prints; a chart into its chart data.
  Error err;
  std::optional<TableText> tableResult;
  std::optional<ChartData> chartResult;
  if (report.IsTable()) {
    auto r = co_await tableText(*svc.db, report, clientGone);
    err = std::move(r.err);
    if (!err) tableResult.emplace(std::move(r.value));
  } else {
    auto r = co_await chartData(*svc.db, report, clientGone);
    err = std::move(r.err);
    if (!err) chartResult.emplace(std::move(r.value));
  }
  // Nobody is left to see the page, and the failure is not the report's: nothing to render
  // or log.
  if (clientGone.stop_requested()) co_return;
  PageField fields[7];
  size_t nfields = 0;
  const auto add = [&](std::string_view name, PageValue v) { fields[nfields++] = {name, v}; };
  // A fresh nonce for each page: its script elements carry it, and its policy allows it.
  const std::string nonce = scriptNonce();
  add("Nonce", PageValue::Text(nonce));
  add("Report", PageValue::Object(reportData, kReportFields));
  std::optional<ResultPage> table;
  std::string typeJson;
  // Each kind of page keeps its own size hint for its buffer.
  PageKind kind = PageKind::kError;
  if (err) {
    logError(label, err);
    add("HasError", PageValue::Bool(true));
    add("Error", PageValue::Text(err.message()));
  } else {
    if (tableResult) {
      table.emplace(*tableResult);
      kind = PageKind::kTable;
    } else {
      table.emplace(*chartResult);
      kind = report.IsProgress() ? PageKind::kProgress : PageKind::kRatio;
    }
    add("HasError", PageValue::Bool(false));
    add("Result", table->value());
    if (chartResult) {
      text::appendJsonString(typeJson, report.Type);
      add("ShowChart", PageValue::Bool(true));
      add("TypeJSON", PageValue::Text(typeJson));
      add("DataJSON", PageValue::Text(chartResult->Json));
    }
  }
  const PageValue d = PageValue::Object(fields, nfields);
  renderPage(svc, ctx, *svc.pages.tplReportShow, d, nonce, label, static_cast<size_t>(kind));
}

asio::awaitable<void> handleReportEdit(Service& svc, rest::Context ctx) {
  const bool isEdit = ctx.UrlVar("action") == "edit";
  Report report;
  if (isEdit) {
    const std::string id = ctx.MuxStringVar("id");
    auto found = loadReport(svc, id);
    if (!found.value) {
      renderLoadFailure(svc, ctx, LogLabel{"handleReportEdit", id}, found.err);
      co_return;
    }
    report = std::move(*found.value);
  }
  const std::string error = ctx.UrlVar("error");
  const std::string idURL = http::EscapePath(report.Id);
  PageField reportData[kReportFields];
  reportFields(report, idURL, reportData);
  const std::string nonce = scriptNonce();
  const PageField fields[] = {
      {"Report", PageValue::Object(reportData, kReportFields)},
      {"Error", PageValue::Text(error)},
      {"HasError", PageValue::Bool(!error.empty())},
      {"IsEdit", PageValue::Bool(isEdit)},
      {"Nonce", PageValue::Text(nonce)},
  };
  renderPage(svc, ctx, *svc.pages.tplReportEdit, PageValue::Object(fields, 5), nonce,
             LogLabel{"handleReportEdit", {}});
}

asio::awaitable<void> handleReportSaveInsert(Service& svc, rest::Context ctx) {
  if (refuseUnknownAction(svc, ctx, "insert")) co_return;
  Report report;
  report.Name = ctx.Request.FormValue("name");
  readTypeAndQuery(ctx, report);
  Error err = report.Validate();
  if (!err) err = co_await svc.writer.run([&report, &svc] { return report.Insert(*svc.store); });
  if (err) {
    logError(LogLabel{"handleReportSave", {}}, err);
    redirect(ctx, "/reports?" + http::EncodeForm({{"error", {err.message()}}}));
    co_return;
  }
  redirect(ctx, "/reports/" + report.Id);
}

asio::awaitable<void> handleReportSaveUpdate(Service& svc, rest::Context ctx) {
  if (refuseUnknownAction(svc, ctx, "update")) co_return;
  const std::string id = ctx.MuxStringVar("id");
  const LogLabel label{"handleReportSave", id};
  auto found = loadReport(svc, id);
  if (!found.value) {
    renderLoadFailure(svc, ctx, label, found.err);
    co_return;
  }
  Report report = std::move(*found.value);
  readTypeAndQuery(ctx, report);
  // A failure goes back to the form, its message shown there.
  const auto backToForm = [&id](const Error& e) {
    return "/reports/" + id + "?" +
           http::EncodeForm({{"action", {"edit"}}, {"error", {e.message()}}});
  };
  // A report that does not validate is neither updated nor deleted, and nothing is logged.
  if (Error err = report.Validate()) {
    redirect(ctx, backToForm(err));
    co_return;
  }
  const bool remove = !ctx.Request.FormValue("delete").empty();
  store::Store& reports = *svc.store;
  const Error err = co_await svc.writer.run([&report, &reports, remove] {
    return remove ? report.Delete(reports) : report.Update(reports);
  });
  if (err) {
    logError(label, err);
    redirect(ctx, backToForm(err));
    co_return;
  }
  redirect(ctx, remove ? std::string("/") : "/reports/" + id);
}

asio::awaitable<void> handleGetAsset(Service& svc, rest::Context ctx) {
  const std::string file = ctx.MuxStringVar("file");
  if (const LibraryFile* library = FindLibraryFile(file)) {
    const LibraryAnswer a = answerLibraryFile(*library, ctx.Request.Headers.Values("Accept-Encoding"),
                                              ctx.Request.Headers.Values("If-None-Match"));
    http::Headers& h = ctx.Writer.Header();
    h.Set("Content-Type", library->contentType);
    h.Set("ETag", a.etag);
    h.Set("Cache-Control", kLibraryCacheControl);
    if (!library->gzip.empty()) h.Set("Vary", "Accept-Encoding");
    if (a.gzip && a.status == 200) h.Set("Content-Encoding", "gzip");
    ctx.Writer.WriteHeader(a.status);
    ctx.Writer.WriteStatic(a.body);
    co_return;
  }
  const std::string filePath = "bindata/assets/" + file;
  auto content = Asset(filePath);
  if (content.err) {
    renderError(*svc.pages.tplError, ctx, 404, "Not found");
    co_return;
  }
  ctx.Writer.Header().Add("Content-Type", guessMimeType(filePath));
  ctx.Writer.Write(content.value);
}

}  // namespace merovane
