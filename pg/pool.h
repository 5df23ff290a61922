#pragma once
// A small asynchronous PostgreSQL connection pool over libpq's non-blocking API.
//
//   auto pool = Pool::create("host=db dbname=reports", PoolOptions{3, 1});  // opens nothing
//   if (pool.err) return pool.err;
//   Result<Rows> rows = co_await pool.value->query("SELECT 1", stopToken);
//
// The pool is made of three pieces: pg/socket_wait.h waits for a socket's readiness on an
// io_context; pg/connection.h is one connection (open, send a statement, read its rows,
// cancel); this file keeps the slots, the wait queue, abandonment and the retry rules.
//
// A query runs as a coroutine on the caller's executor, which waits for the connection's
// socket through its own io_context; the pool's one thread only sends cancel requests. A
// connection's socket stays registered with the io_context that last waited on it, until the
// connection is used from another io_context or closes, or that io_context ends. Waiting for
// a connection or for the database suspends the caller and never blocks its thread. Pool
// state is guarded by a mutex; a connection belongs to one query at a time.
//
// Limits: at most maxOpen connections are open at a time; a connection given back while
// maxIdle are idle already is closed; callers waiting for a connection wait without a time
// limit and are served in order, except that a connection given back goes first to the oldest
// caller on the same io_context: the oldest caller of all is passed over that way at most
// maxPassOver times before it is served. A connection that stays on one io_context needs no
// other thread woken and no socket moved for its next statement. A statement whose
// connection turns out to be broken (the server restarted, the backend was terminated, the
// network dropped) is sent again: up to two attempts on an idle or new connection, then one
// more on a new connection, unless the query was abandoned.
//
// Abandoned queries: query takes an optional std::stop_token. Once stop is requested (from
// any thread, at any moment), the query ends as soon as it can with an Error starting with
// "pq: "; callers tell an abandoned query by its token, not by the text.
//  - Requested before query starts: "pq: query abandoned" at once; no connection is taken
//    and nothing is sent.
//  - Waiting for a connection: the query leaves the queue at once (stats().waiting drops)
//    and returns "pq: query abandoned"; the other waiters keep their order and the capacity.
//    A query that is opening a connection finishes opening it, gives it to the pool and
//    returns the same error without sending its statement.
//  - Statement running: the server is asked to cancel it (PQcancel with the connection's
//    cancel handle). That request blocks, so it is sent on a thread of the pool's own, never
//    on the thread that requests the stop or the query's thread, and never under the pool's
//    lock. The query then reads the rest of the answer as usual, typically the server's
//    "pq: canceling statement due to user request", and gives the connection back usable (or
//    closes it if it broke). It gives it back only once the cancel request has reached the
//    server, so that the request cannot cancel the connection's next statement. A cancelled
//    statement is never sent again.
//  - Statement finished: the stop changes nothing; the result is delivered as it is.
// The stop callback, run by the thread that requests the stop, only takes the pool's lock
// briefly. Without a token, or with one whose stop is not possible, a query costs what it
// did before.
//
// A query coroutine destroyed while suspended (its io_context is destroyed with the query
// in flight) gives its place back and closes its connection, asking the server to cancel its
// statement.
//
// Every connection runs with client_encoding UTF8, DateStyle "ISO, MDY" and, unless the
// connection string's options set it, extra_float_digits 2; pg/connection.h tells how, and
// what happens behind a connection pooler that refuses the "options" parameter. Error
// messages never contain the password.
//
// Errors: every message starts with "pq: ". Kinds:
//   create  kInvalidArgument: the connection string cannot be parsed, or it or the PG*
//           variables ask for another client encoding or date style
//   query   kServerError: the server answered the statement with an error (a statement
//           cancelled for an abandoned query included);
//           kUnavailable: no connection could be opened, or the connection broke on every
//           attempt;
//           kCancelled: the query was abandoned before its statement was sent
//           ("pq: query abandoned"), or the pool is closed ("pq: connection pool closed")
//   ping    kUnavailable or kCancelled, as query
//
// Thread-safety: query, ping, stats and close may be called concurrently from any thread,
// and a query's stop may be requested from any thread.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "pg/rows.h"

namespace merovane::pg {

struct PoolOptions {
  int maxOpen = 3;
  int maxIdle = 1;
  // How many times the longest-waiting caller may see a connection go to a later caller on
  // the io_context that gave it back; 0 serves callers strictly in order.
  int maxPassOver = 3;
};

struct PoolStats {
  int open = 0;     // connections open or being opened
  int idle = 0;     // connections waiting in the pool
  int waiting = 0;  // queries waiting for a connection
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string (both of libpq's forms; PG* variables and defaults apply to
  // what it leaves out). Opens no connection.
  static Result<std::shared_ptr<Pool>> create(const std::string& conninfo, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one statement with no parameters and text results (extended query protocol, so a
  // text holding several statements is refused by the server) and delivers all its rows, or
  // the error: a server error as "pq: " and the server's primary message. An error raised
  // after the first rows were sent is reported as the error; partial rows are never delivered.
  // Runs on the calling coroutine's executor, which must belong to an io_context.
  // A stop requested on abandoned ends the query early: see "Abandoned queries" above.
  boost::asio::awaitable<Result<Rows>> query(std::string sql, std::stop_token abandoned = {});

  // Takes a connection (opening one when none is idle) and gives it back. Blocks the calling
  // thread: for start-up only.
  Error ping();
  PoolStats stats();
  // Closes the idle connections, fails the waiting queries, asks the server to cancel the
  // running ones (which then close their connections) and fails later queries. Blocks while
  // the cancel requests go out, without holding the pool's lock.
  void close();

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merovane::pg
