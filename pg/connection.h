#pragma once
// One PostgreSQL connection over libpq's non-blocking API, driven from a coroutine on an
// io_context's executor: open it, send a statement and read its rows, cancel it.
//
//   auto connector = Connector::create("host=db dbname=reports");  // checks, opens nothing
//   if (connector.err) return connector.err;
//   auto conn = co_await connector.value->connect(ex);
//   if (conn.err) return conn.err;
//   Attempt a = co_await conn.value->exec(ex, "SELECT 1");
//   if (a.broken) ...;  // close the connection; the statement may be sent again elsewhere
//   if (a.result.err) return a.result.err;
//
// Every connection runs with client_encoding UTF8, DateStyle "ISO, MDY" and, unless the
// connection string's options set it, extra_float_digits 2. A connection string or PG*
// variable asking for another client encoding or date style is refused by create. The two
// settings go in the "options" start-up parameter. A server that refuses it (a connection
// pooler such as PgBouncer: "unsupported startup parameter: options") is asked again without
// it, and every later connection of the same Connector goes without it at once. Such a
// connection must be right as it is: its DateStyle must be "ISO, MDY" and the server version
// 12 or later (exact floats by default); otherwise opening it fails, saying what to change.
// When the connection string or PGOPTIONS carries options of the user's own, which that would
// lose, opening fails instead of asking again.
//
// Errors: every message starts with "pq: " and never contains the password. Kinds:
//   kInvalidArgument  create: the connection string cannot be parsed, or it or the PG*
//                     variables ask for another client encoding or date style
//   kUnavailable      connect: the server cannot be reached, refuses the connection, or sets
//                     the session up in a way the service cannot run with;
//                     exec: the statement could not be sent, the connection broke (also
//                     when the server said why as it ended it), or its socket cannot be
//                     waited on
//   kServerError      exec: the server answered the statement with an error (its primary
//                     message), a cancelled statement included, or with no result
//
// Thread safety: a Connector may be used from any thread at once. A Connection belongs to one
// user at a time, which may hand it to another thread or io_context between statements; its
// cancel handle may be used from any thread, also after the connection closed.

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "pg/rows.h"
#include "pg/socket_wait.h"

namespace merovane::pg {

// The prefix of every error message of the pool and its connections.
inline constexpr char kErrorTag[] = "pq: ";

// The result of sending a statement once.
struct Attempt {
  Result<Rows> result;
  // The connection is unusable now: close it rather than give it back.
  bool broken = false;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one statement with no parameters and text results (extended query protocol) and
  // reads all of its answer. An error raised after the first rows arrived is the result;
  // partial rows are never delivered. Runs on ex, which must belong to an io_context; the
  // socket stays registered with that io_context afterwards (see SocketRegistration).
  boost::asio::awaitable<Attempt> exec(boost::asio::any_io_executor ex, const std::string& sql);

  // What send did: whether libpq took the statement, and what its first flush returned (0:
  // all of it went out; 1: the rest waits for the socket; -1: the connection failed).
  struct Sent {
    bool sent = false;
    int flushed = -1;
  };
  // exec in two halves, for handing the connection to a query on another io_context: send
  // hands the statement to the server from any thread, without waiting, so that the server
  // works while that query's thread wakes up; answer then runs on that query's executor, ex,
  // and reads the answer as exec does (writing the rest of the statement first if need be).
  // The socket moves to ex's io_context only when answer has to wait for it.
  Sent send(const std::string& sql);
  boost::asio::awaitable<Attempt> answer(boost::asio::any_io_executor ex, Sent sent);

  // The handle to ask the server to cancel this connection's running statement with
  // (requestCancel); null when libpq could not make one. Shared: it outlives the connection.
  const std::shared_ptr<PGcancel>& cancelHandle() const { return cancel_; }

  // The io_context whose reactor the socket is registered with, null when none: a statement
  // run from another one first moves the registration there. Only for comparing.
  const void* context() const { return watch_.context(); }

 private:
  friend class Connector;
  Connection() = default;
  // Writes the rest of the statement and reads its answer; the socket is sock when it is
  // registered already, else it is registered on ex when a wait needs it. answered: the answer
  // may be there to read without waiting.
  boost::asio::awaitable<Attempt> collect(boost::asio::any_io_executor ex, RegisteredSocket* sock,
                                          int flushed, bool answered);
  // The result of a statement that libpq refused to send.
  Attempt refused();

  PGconn* pg_ = nullptr;
  std::shared_ptr<PGcancel> cancel_;
  ZoneName timeZone_;
  bool tcp_ = false;               // a TCP connection (else a Unix-domain socket)
  SocketRegistration watch_;       // the socket's registration with an io_context, if any
};

// Asks the server to cancel the statement running on the connection of handle. Blocks until
// the server has taken the request and signalled the backend (it opens a connection of its
// own): call it on a thread that may block. A request that fails is ignored: the statement
// then ends on its own.
void requestCancel(PGcancel& handle);

class Connector {
 public:
  // Reads the connection string (both of libpq's forms) and the environment (PG* variables
  // and defaults apply to what the string leaves out) and refuses settings the service
  // cannot run with. Opens no connection.
  static Result<std::unique_ptr<Connector>> create(const std::string& conninfo);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Opens a connection, on ex (which must belong to an io_context), with the fallback for a
  // server that refuses the "options" parameter described above.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(boost::asio::any_io_executor ex);

 private:
  Connector() = default;
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connectWith(
      boost::asio::any_io_executor ex, bool plain);

  // The keyword/value list of every connection; its last entry is "options", which carries
  // the service's own settings after any of the user's.
  std::vector<std::string> keys_, values_;
  std::vector<const char*> keyPtrs_, valuePtrs_;  // the same, null-terminated, for libpq
  // The connection string or PGOPTIONS has options of the user's own.
  bool userOptions_ = false;
  // The server refused the "options" parameter once: connections are opened without it.
  std::atomic<bool> withoutOptions_{false};
};

}  // namespace merovane::pg
