#pragma once
// Adapts a handler of the service to the handler form of the HTTP server.

#include "rest/context.h"

namespace merovane::rest {

// Returns a server handler that builds a Context from each request and calls `h` with it.
RawHTTPHandler Wrap(HTTPHandler h);

}  // namespace merovane::rest
