#pragma once
// Helpers for tests that talk to a real PostgreSQL named by the PG* variables.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pg/pool.h"

namespace merovane::pg {

// Gathers the results of a known number of asynchronous queries.
class Collector {
 public:
  explicit Collector(int expected) : expected_(expected) {}
  std::function<void(Result<Rows>)> callback() {
    return [this](Result<Rows> r) {
      std::lock_guard<std::mutex> l(mu_);
      results_.push_back(std::move(r));
      if (static_cast<int>(results_.size()) == expected_) cv_.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return static_cast<int>(results_.size()) >= expected_; });
  }
  std::vector<Result<Rows>> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(results_);
  }

 private:
  const int expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<Rows>> results_;  // guarded by mu_
};

// Starts a query on ioc; cb receives its result.
inline void spawnQuery(boost::asio::io_context& ioc, const std::shared_ptr<Pool>& pool, std::string sql,
                       std::function<void(Result<Rows>)> cb) {
  boost::asio::co_spawn(ioc, pool->query(std::move(sql)),
                        [cb](std::exception_ptr, Result<Rows> r) { cb(std::move(r)); });
}

// Runs one query to completion on a fresh io_context.
inline Result<Rows> runQuery(const std::shared_ptr<Pool>& pool, const std::string& sql) {
  boost::asio::io_context ioc;
  Result<Rows> out;
  spawnQuery(ioc, pool, sql, [&](Result<Rows> r) { out = std::move(r); });
  ioc.run();
  return out;
}

// The first value of a statement run on a connection of its own, or "error: ...".
inline std::string adminQuery(const std::string& sql) {
  PGconn* c = PQconnectdb("");
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    } else {
      out = "error: " + std::string(PQresultErrorMessage(r));
    }
    PQclear(r);
  } else {
    out = "error: " + std::string(PQerrorMessage(c));
  }
  PQfinish(c);
  return out;
}

inline int countBackends(const std::string& app) {
  std::string n = adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'");
  return n.rfind("error", 0) == 0 ? -1 : std::stoi(n);
}

// Waits (up to 20 s) until at most n backends carry the application name; backends end a
// moment after their client closes.
inline bool waitForBackends(const std::string& app, int n) {
  for (int i = 0; i < 400; ++i) {
    int c = countBackends(app);
    if (c >= 0 && c <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace merovane::pg
