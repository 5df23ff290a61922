#pragma once
// The request handlers of the service: the report list, the report page, the report form,
// saving a report, and the static files under /assets/.
//
// Each handler is a coroutine that writes its whole response through the context. Pages are
// rendered whole into a buffer first, so a failure still ends in a clean error page. Store
// writes run on the service's writer thread, which the save handler awaits.

#include <boost/asio/awaitable.hpp>

#include "merovane/service.h"
#include "rest/context.h"

namespace merovane {

// Each handler answers one request with what svc holds; svc outlives every request. Their error
// lines start with the handler's name and the report id, if any: "handleReportShow(1f): ...".
boost::asio::awaitable<void> handleReportList(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleReportShow(Service& svc, rest::Context ctx);
// The new report form (GET /reports) and the form of a stored one (?action=edit).
boost::asio::awaitable<void> handleReportEdit(Service& svc, rest::Context ctx);
// Saving a report, one handler per route; both log as handleReportSave. Insert stores a new
// report from the form's name, type and query; update changes the type and query of a stored
// one, or deletes it when the form has a non-empty "delete". Either answers with a redirect:
// to the report (or to the list after a delete), or back to its form with the error. A query
// string that reads as another action (a malformed escape empties it) is refused with 400
// "unknown action '...'".
boost::asio::awaitable<void> handleReportSaveInsert(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleReportSaveUpdate(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleGetAsset(Service& svc, rest::Context ctx);

}  // namespace merovane
