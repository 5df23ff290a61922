#include "merovane/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/form.h"
#include "http/path.h"
#include "logger/global.h"
#include "merovane/bindata.h"
#include "merovane/init.h"
#include "merovane/misc.h"
#include "text/value.h"

namespace merovane {

namespace asio = boost::asio;
using kainjow::mustache::data;

namespace {

// The writer thread. One is enough: the store runs one write transaction at a time anyway.
asio::thread_pool& storeWriter() {
  static asio::thread_pool pool(1);
  return pool;
}

// Render and send: the page goes out only when it rendered completely.
void renderPage(rest::Context& ctx, const Template& tpl, const data& d, std::string_view logFmt,
                std::string_view id, bool withId) {
  auto page = tpl.RenderToString(d);
  if (page.err) {
    if (withId) {
      logger::Log->Err(logFmt, id, page.err);
    } else {
      logger::Log->Err(logFmt, page.err);
    }
    renderError(ctx, 500, "Error rendering template");
    return;
  }
  ctx.Writer.Write(page.value);
}

void redirect(rest::Context& ctx, const std::string& target) {
  http::Redirect(ctx.Writer, ctx.Request, target, 303);
}

}  // namespace

asio::awaitable<Error> onStoreWriter(std::function<Error()> write) {
  co_return co_await asio::co_spawn(
      storeWriter(), [w = std::move(write)]() -> asio::awaitable<Error> { co_return w(); },
      asio::use_awaitable);
}

data reportView(const Report& r) {
  data d;
  d.set("Id", r.Id);
  d.set("IdURL", http::EscapePath(r.Id));
  d.set("Name", r.Name);
  d.set("Type", r.Type);
  d.set("Query", r.Query);
  d.set("IsTable", r.IsTable());
  d.set("IsProgress", r.IsProgress());
  d.set("IsRatio", r.IsRatio());
  return d;
}

data resultView(const ReportResult& r) {
  // Lists are built in place as data values: each set or push_back copies its argument.
  data d;
  d.set("RowCount", std::to_string(r.Rows.size()));
  data columns{data::type::list};
  for (const auto& c : r.Columns) columns.push_back(c);
  d.set("Columns", columns);
  data rows{data::type::list};
  for (const auto& row : r.Rows) {
    data cells{data::type::list};
    for (const auto& c : r.Columns) {
      auto it = row.find(c);
      cells.push_back(it == row.end() ? std::string() : text::formatValue(it->second));
    }
    data rowData;
    rowData.set("Cells", cells);
    rows.push_back(rowData);
  }
  d.set("Rows", rows);
  return d;
}

asio::awaitable<void> handleReportList(rest::Context ctx) {
  auto reports = GetAllReports();
  if (reports.err) {
    logger::Log->Err("handleReportList(): %s", reports.err);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  data items{data::type::list};
  for (const auto& r : reports.value) items.push_back(reportView(r));
  data d;
  d.set("Reports", items);
  renderPage(ctx, *tplReportList, d, "handleReportList(): %s", {}, false);
}

asio::awaitable<void> handleReportShow(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  auto found = GetReportById(id);
  if (found.err) {
    logger::Log->Err("handleReportShow(%s): %s", id, found.err);
    renderError(ctx, 500, "Error retrieving reports");
    co_return;
  }
  if (!found.value) {
    renderError(ctx, 404, "Report not found");
    co_return;
  }
  const Report& report = *found.value;
  data d;
  d.set("Report", reportView(report));
  auto result = co_await Evaluate(report);
  if (result.err) {
    logger::Log->Err("handleReportShow(%s): %s", id, result.err);
    d.set("HasError", true);
    d.set("Error", result.err.message());
  } else {
    d.set("HasError", false);
    d.set("Result", resultView(result.value));
    if (!report.IsTable()) {
      std::string typeJson;
      text::appendJsonString(typeJson, report.Type);
      d.set("ShowChart", true);
      d.set("TypeJSON", typeJson);
      d.set("DataJSON", resultScriptJson(result.value));
    }
  }
  renderPage(ctx, *tplReportShow, d, "handleReportShow(%s): %s", id, true);
}

asio::awaitable<void> handleReportEdit(rest::Context ctx) {
  const bool isEdit = ctx.UrlVar("action") == "edit";
  Report report;
  if (isEdit) {
    const std::string id = ctx.MuxStringVar("id");
    auto found = GetReportById(id);
    if (found.err) {
      logger::Log->Err("handleReportEdit(%s): %s", id, found.err);
      renderError(ctx, 500, "Error retrieving reports");
      co_return;
    }
    if (!found.value) {
      renderError(ctx, 404, "Report not found");
      co_return;
    }
    report = std::move(*found.value);
  }
  const std::string error = ctx.UrlVar("error");
  data d;
  d.set("Report", reportView(report));
  d.set("Error", error);
  d.set("HasError", !error.empty());
  d.set("IsEdit", isEdit);
  renderPage(ctx, *tplReportEdit, d, "handleReportEdit(): %s", {}, false);
}

asio::awaitable<void> handleReportSave(rest::Context ctx) {
  const std::string action = ctx.UrlVar("action");
  const std::string id = ctx.MuxStringVar("id");
  Report report;
  if (action == "insert") {
    // A new, empty record.
  } else if (action == "update") {
    auto found = GetReportById(id);
    if (found.err) {
      logger::Log->Err("handleReportSave(%s): %s", id, found.err);
      renderError(ctx, 500, "Error retrieving reports");
      co_return;
    }
    if (!found.value) {
      renderError(ctx, 404, "Report not found");
      co_return;
    }
    report = std::move(*found.value);
  } else {
    const std::string msg = "unknown action '" + action + "'";
    logger::Log->Err("handleReportSave(): %s", msg);
    renderError(ctx, 400, msg);
    co_return;
  }

  if (action == "insert") report.Name = ctx.Request.FormValue("name");
  report.Type = ctx.Request.FormValue("type");
  report.Query = ctx.Request.FormValue("query");
  Error err = report.Validate();

  if (action == "insert") {
    if (!err) err = co_await onStoreWriter([&report] { return report.Insert(); });
    if (err) {
      logger::Log->Err("handleReportSave(): %s", err);
      redirect(ctx, "/reports?" + http::EncodeForm({{"error", {err.message()}}}));
    } else {
      redirect(ctx, "/reports/" + report.Id);
    }
    co_return;
  }

  const auto backToForm = [&](const Error& e) {
    return "/reports/" + id + "?" +
           http::EncodeForm({{"action", {"edit"}}, {"error", {e.message()}}});
  };
  if (err) {
    redirect(ctx, backToForm(err));
    co_return;
  }
  const bool remove = !ctx.Request.FormValue("delete").empty();
  err = co_await onStoreWriter(
      [&report, remove] { return remove ? report.Delete() : report.Update(); });
  if (err) {
    logger::Log->Err("handleReportSave(%s): %s", id, err);
    redirect(ctx, backToForm(err));
  } else {
    redirect(ctx, remove ? std::string("/") : "/reports/" + id);
  }
}

asio::awaitable<void> handleGetAsset(rest::Context ctx) {
  const std::string filePath = "bindata/assets/" + ctx.MuxStringVar("file");
  auto content = Asset(filePath);
  if (content.err) {
    renderError(ctx, 404, "Not found");
    co_return;
  }
  ctx.Writer.Header().Add("Content-Type", guessMimeType(filePath));
  ctx.Writer.Write(content.value);
}

}  // namespace merovane
