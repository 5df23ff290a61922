#pragma once
// Helpers for tests that talk to a real PostgreSQL named by the PG* variables.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

inline Result<Rows> runQuery(Pool& pool, const std::string& sql) {
  Collector c(1);
  pool.asyncQuery(sql, c.callback());
  c.wait();
  return std::move(c.take().front());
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
