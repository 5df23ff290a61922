#include "rest/handle_wrappers.h"

namespace merovane::rest {

namespace {

// The handler travels by value into the coroutine frame, so the frame does not depend on the
// lifetime of the wrapper that started it.
boost::asio::awaitable<void> callWithContext(HTTPHandler h, http::ResponseWriter& w, http::Request& r) {
  co_await h(Context{w, r});
}

}  // namespace

RawHTTPHandler Wrap(HTTPHandler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { return callWithContext(h, w, r); };
}

}  // namespace merovane::rest
