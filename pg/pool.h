#pragma once
// A small asynchronous PostgreSQL connection pool over libpq's non-blocking API.
//
// The pool runs its own I/O thread: every libpq call and all pool state live on that thread,
// so the pool needs no lock of its own. Callers on any thread or executor start a query with
// asyncQuery; the completion is delivered on the caller's executor (for a coroutine using
// boost::asio::use_awaitable: the coroutine resumes where it was suspended). Nothing blocks
// the caller's thread while it waits for a connection or for the database.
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
// Thread-safety: asyncQuery, query, ping and stats may be called concurrently from any thread.
// close (and the destructor) must not race with new calls.

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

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
  using Callback = std::function<void(Result<Rows>)>;

  // Checks the connection string (both of libpq's forms; PG* variables and defaults apply to
  // what it leaves out) and starts the pool's thread. Opens no connection.
  static Result<std::shared_ptr<Pool>> create(const std::string& conninfo, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends one statement with no parameters and text results (extended query protocol, so a
  // text holding several statements is refused by the server) and delivers all its rows, or
  // the error: a server error as "pq: " and the server's primary message. An error raised
  // after the first rows were sent is reported as the error; partial rows are never delivered.
  // Completion signature: void(Result<Rows>).
  template <class Token>
  auto asyncQuery(std::string sql, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result<Rows>)>(
        [self = shared_from_this()](auto handler, std::string sql) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          self->start(std::move(sql), [ex, shared](Result<Rows> r) mutable {
            boost::asio::dispatch(ex, [shared, r = std::move(r)]() mutable {
              std::move (*shared)(std::move(r));
            });
          });
        },
        token, std::move(sql));
  }
  // asyncQuery for coroutines.
  boost::asio::awaitable<Result<Rows>> query(std::string sql);

  // Takes a connection (opening one when none is idle) and gives it back. Blocks the calling
  // thread: for start-up only.
  Error ping();
  // Counts at this moment (blocks briefly on the pool's thread).
  PoolStats stats();
  // Closes every connection and stops the thread; queries still waiting fail.
  void close();

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  // Runs the statement on the pool's thread and calls done there.
  void start(std::string sql, Callback done);

  std::unique_ptr<Impl> impl_;
};

}  // namespace merovane::pg
