#pragma once
// The HTTP/1.0 and 1.1 server: one coroutine per connection on a pool of threads, requests of a
// connection answered one after another (pipelined ones in order), keep-alive as the client
// asks. Every request passes the admit hook, when there is one, then the default handler table
// (ServeMux) with the given handler mounted at "/".
//
// Time limits, in the usual web-server style: a request's line and headers must arrive within
// `header`; reading a body, or writing a response, that makes no progress for `bodyProgress` or
// `writeProgress` ends the connection; a keep-alive connection idle for `idle` is closed. The
// time a handler takes has no limit.
//
// Descriptors are a budget: when accepting fails for want of descriptors, the connections that
// hold one without doing work (idle keep-alive connections, and connections that have spent
// longer than `stalledHead` on one unfinished request head) are closed, oldest first, and
// accepting goes on.
//
// Each connection belongs to one of the connection threads, which runs an I/O context of its
// own: its coroutine, its handler (and whatever the handler awaits on its executor, such as the
// database), its time limits and its lingering close run there, one at a time, so no two
// threads touch one socket at once and no request is handed from thread to thread. New
// connections go to the threads in turn. While a handler runs, the request's
// ClientGone token tells it when the client has gone; nothing is written to such a client.
//
// Listen, then Serve on one thread, which accepts connections and checks their deadlines; Stop
// may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace merovane::http {

struct ConnectionLimits {
  std::chrono::milliseconds header{60'000};
  std::chrono::milliseconds bodyProgress{60'000};
  std::chrono::milliseconds idle{75'000};
  std::chrono::milliseconds writeProgress{60'000};
  std::chrono::milliseconds stalledHead{1'000};
};

struct ServerOptions {
  // Threads that run connections; 0 means std::thread::hardware_concurrency().
  unsigned threads = 0;
  // Largest request line plus header block; longer ones are answered 431.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // Receives a line for a handler that threw (the connection is then closed unanswered).
  std::function<void(const std::string&)> errorLog;
  // The service runs with the defaults; tests shorten them.
  ConnectionLimits limits;
  // Header fields that every answer carries: the handlers' answers, the plain 404 and the
  // server's own refusals of malformed requests (400, 431, 505, ...). A field that the handler
  // has set itself is not added again.
  std::vector<std::pair<std::string, std::string>> everyAnswer;
  // Runs on every request before the default handler table, whatever its path, method or
  // target ("*" too). It returns true to let the request go on, or false once it has written
  // the answer itself; the table and the handler are then skipped. Runs on the connection's
  // threads, so it must be safe to call concurrently.
  std::function<bool(ResponseWriter&, Request&)> admit;
};

class Server {
 public:
  explicit Server(Handler root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port" (an empty host listens on every interface). The
  // port is a decimal number from 1 to 65535. The error text names the address and the reason;
  // its kind is kInvalidArgument for a malformed address, kNotFound for a host that does not
  // resolve, kBusy for an address in use, and kIOError for another failed socket call.
  Error Listen(std::string_view hostport);
  // For tests: the same on a port the system picks.
  Error ListenOnFreePortForTest(std::string_view host);
  // The bound port after a successful Listen.
  std::uint16_t Port() const;
  // For tests: called by the scans of the connection list (the deadline sweep and the
  // descriptor budget) for each live connection they take a reference to, with the list's
  // lock held. onlyReference tells whether that reference is the last one left, as it is once
  // the connection's coroutine has ended on another thread. Set before Serve.
  void SetConnectionHeldHookForTest(std::function<void(const std::function<bool()>& onlyReference)> hook);

  // Accepts and serves connections until accepting fails with an error that is not temporary
  // (returned, kIOError) or Stop is called (no error). Temporary accept failures are retried.
  // kInvalidArgument without a successful Listen.
  Error Serve();

  // Ends Serve: stops accepting and drops every connection. Safe from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merovane::http
