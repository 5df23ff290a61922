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

// Each handler answers one request with what svc holds; svc outlives every request.
boost::asio::awaitable<void> handleReportList(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleReportShow(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleReportEdit(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleReportSave(Service& svc, rest::Context ctx);
boost::asio::awaitable<void> handleGetAsset(Service& svc, rest::Context ctx);

}  // namespace merovane
