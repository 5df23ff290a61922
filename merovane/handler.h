#pragma once
// The request handlers of the service: the report list, the report page, the report form,
// saving a report, and the static files under /assets/.
//
// Each handler is a coroutine that writes its whole response through the context. Pages are
// rendered whole into a buffer first, so a failure still ends in a clean error page. Store
// writes run on a dedicated writer thread that the save handler awaits, so that a burst of
// saves (each waits for the store's single writer and syncs the file) cannot stall the
// network threads.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "common/error.h"
#include "merovane/evaluate.h"
#include "merovane/report.h"
#include "rest/context.h"

namespace merovane {

boost::asio::awaitable<void> handleReportList(rest::Context ctx);
boost::asio::awaitable<void> handleReportShow(rest::Context ctx);
boost::asio::awaitable<void> handleReportEdit(rest::Context ctx);
boost::asio::awaitable<void> handleReportSave(rest::Context ctx);
boost::asio::awaitable<void> handleGetAsset(rest::Context ctx);

// Runs a store write on the writer thread and resumes the caller on its own executor with
// the result.
boost::asio::awaitable<Error> onStoreWriter(std::function<Error()> write);
// Waits until every write handed to the writer thread so far has run, then ends that thread
// (the next write starts a new one). Serving calls it once the network threads have stopped,
// so that no save is still running when the store closes, or resumes a caller whose I/O
// context is gone.
void finishStoreWriter();

}  // namespace merovane
