#pragma once
// A small asynchronous PostgreSQL connection pool over libpq's non-blocking API.
//
// The pool has no thread of its own: a query runs as a coroutine on the caller's executor,
// which waits for the connection's socket through its own io_context. A connection's socket
// stays registered with the io_context that last waited on it, until the connection is used
// from another io_context or closes, or that io_context ends. Waiting for a
// connection or for the database suspends the caller and never blocks its thread. Pool state
// is guarded by a mutex; a connection belongs to one query at a time.
//
// Limits: at most maxOpen connections are open at a time; a connection given back while
// maxIdle are idle already is closed; callers waiting for a connection are served in order,
// without a time limit. A statement whose connection turns out to be broken (the server
// restarted, the backend was terminated, the network dropped) is sent again: up to two
// attempts on an idle or new connection, then one more on a new connection.
//
// Every connection runs with client_encoding UTF8, DateStyle "ISO, MDY" and, unless the
// connection string's options set it, extra_float_digits 2. A connection string or PG*
// variable asking for another client encoding or date style is refused by create. Error
// messages never contain the password.
//
// Thread-safety: query, ping, stats and close may be called concurrently from any thread.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace merovane::pg {

// The rows of one statement, as the server sent them in text form. Cheap to copy (shares
// the underlying libpq result); readable from any thread.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<PGresult> res, std::string timeZone)
      : res_(std::move(res)), timeZone_(std::move(timeZone)) {}

  int columnCount() const { return res_ ? PQnfields(res_.get()) : 0; }
  int rowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
  std::string_view columnName(int c) const { return PQfname(res_.get(), c); }
  Oid columnType(int c) const { return PQftype(res_.get(), c); }
  bool isNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
  std::string_view text(int r, int c) const {
    return {PQgetvalue(res_.get(), r, c), static_cast<size_t>(PQgetlength(res_.get(), r, c))};
  }
  // The connection's TimeZone setting as the server reported it when the connection opened.
  const std::string& timeZone() const { return timeZone_; }

 private:
  std::shared_ptr<PGresult> res_;
  std::string timeZone_;
};

struct PoolOptions {
  int maxOpen = 3;
  int maxIdle = 1;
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
  boost::asio::awaitable<Result<Rows>> query(std::string sql);

  // Takes a connection (opening one when none is idle) and gives it back. Blocks the calling
  // thread: for start-up only.
  Error ping();
  PoolStats stats();
  // Closes the idle connections, fails the waiting queries, asks the server to cancel the
  // running ones (which then close their connections) and fails later queries.
  void close();

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merovane::pg
