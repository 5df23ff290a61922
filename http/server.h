#pragma once
// The HTTP/1.0 and 1.1 server: one coroutine per connection on a pool of threads, requests of a
// connection answered one after another (pipelined ones in order), keep-alive as the client
// asks. Every request passes the default handler table (ServeMux) with the given handler
// mounted at "/".
//
// Listen, then Serve on one thread; Stop may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/request.h"

namespace merovane::http {

struct ServerOptions {
  // Threads that run connections; 0 means std::thread::hardware_concurrency().
  unsigned threads = 0;
  // Largest request line plus header block; longer ones are answered 431.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // Receives a line for a handler that threw (the connection is then closed unanswered).
  std::function<void(const std::string&)> errorLog;
};

class Server {
 public:
  explicit Server(Handler root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (an empty host listens on every interface; port
  // 0 picks a free one). The error text names the address and the socket layer's reason.
  Error Listen(std::string_view hostport);
  // The bound port after a successful Listen.
  std::uint16_t Port() const;

  // Accepts and serves connections until accepting fails with an error that is not temporary
  // (returned) or Stop is called (no error). Temporary accept failures are retried.
  Error Serve();

  // Ends Serve: stops accepting and drops every connection. Safe from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merovane::http
