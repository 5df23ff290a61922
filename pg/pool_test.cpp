// The pool against a real PostgreSQL (PG* variables; scripts/with-postgres sets them up).
#include "pg/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pg/test_util.h"

namespace merovane::pg {
namespace {

using namespace std::chrono_literals;

std::string appName(const char* what) {
  return std::string("merovane_pool_") + what + "_" + std::to_string(getpid());
}

std::shared_ptr<Pool> makePool(const std::string& conninfo, PoolOptions opts = {}) {
  auto p = Pool::create(conninfo, opts);
  EXPECT_FALSE(p.err) << p.err.message();
  return p.value;
}

TEST(Pool, StaysWithinLimitsUnderConcurrentQueries) {
  const std::string app = appName("limits");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  constexpr int kQueries = 20;
  const std::string sql =
      "SELECT count(*), pg_sleep(0.02) FROM pg_stat_activity WHERE application_name = '" + app + "'";
  Collector results(kQueries);
  boost::asio::io_context ioc;
  for (int i = 0; i < kQueries; ++i) spawnQuery(ioc, pool, sql, results.callback());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  results.wait();
  int maxSeen = 0;
  for (const auto& r : results.take()) {
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.value.rowCount(), 1);
    int n = std::stoi(std::string(r.value.text(0, 0)));
    EXPECT_LE(n, 3);
    maxSeen = std::max(maxSeen, n);
  }
  EXPECT_GE(maxSeen, 1);
  PoolStats st = pool->stats();
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.waiting, 0);
  // The connections given back beyond the one idle connection were closed.
  EXPECT_TRUE(waitForBackends(app, 1)) << "backends left: " << countBackends(app);
  pool->close();
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
}

TEST(Pool, WaitersAreServedInOrder) {
  auto pool = makePool("application_name=" + appName("order"), PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  Collector done(5);
  boost::asio::io_context ioc;
  for (int i = 0; i < 5; ++i) {
    auto cb = done.callback();
    spawnQuery(ioc, pool, i == 0 ? "SELECT pg_sleep(0.05)" : "SELECT " + std::to_string(i),
               [&, i, cb](Result<Rows> r) {
                 {
                   std::lock_guard<std::mutex> l(mu);
                   order.push_back(i);
                 }
                 cb(std::move(r));
               });
  }
  ioc.run();
  done.wait();
  for (const auto& r : done.take()) EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool->stats().open, 1);
}

TEST(Pool, TerminatedIdleConnectionIsReplaced) {
  const std::string app = appName("terminate");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  auto first = runQuery(pool, "SELECT pg_backend_pid()");
  ASSERT_FALSE(first.err) << first.err.message();
  const std::string pid(first.value.text(0, 0));
  EXPECT_EQ(adminQuery("SELECT pg_terminate_backend(" + pid + ")"), "t");
  EXPECT_TRUE(waitForBackends(app, 0));
  auto second = runQuery(pool, "SELECT pg_backend_pid()");
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_NE(std::string(second.value.text(0, 0)), pid);
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

// Runs one query to completion on ioc, which is kept (and restarted) between queries, so that
// the connection's socket stays registered with it.
Result<Rows> runOn(boost::asio::io_context& ioc, const std::shared_ptr<Pool>& pool,
                   const std::string& sql) {
  Result<Rows> out;
  ioc.restart();
  spawnQuery(ioc, pool, sql, [&](Result<Rows> r) { out = std::move(r); });
  ioc.run();
  return out;
}

TEST(Pool, TerminatedIdleConnectionIsReplacedOnTheSameIoContext) {
  const std::string app = appName("terminate_same");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  boost::asio::io_context ioc;
  for (int round = 0; round < 3; ++round) {
    auto first = runOn(ioc, pool, "SELECT pg_backend_pid()");
    ASSERT_FALSE(first.err) << first.err.message();
    const std::string pid(first.value.text(0, 0));
    // The termination notice and the end of the stream arrive while nothing waits.
    EXPECT_EQ(adminQuery("SELECT pg_terminate_backend(" + pid + ")"), "t");
    EXPECT_TRUE(waitForBackends(app, 0));
    auto second = runOn(ioc, pool, "SELECT pg_backend_pid()");
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_NE(std::string(second.value.text(0, 0)), pid);
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

TEST(Pool, ConnectionMovesBetweenIoContexts) {
  const std::string app = appName("contexts");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  auto pidOn = [&](boost::asio::io_context& ioc) {
    auto r = runOn(ioc, pool, "SELECT pg_backend_pid()");
    EXPECT_FALSE(r.err) << r.err.message();
    return r.err ? std::string("error") : std::string(r.value.text(0, 0));
  };
  boost::asio::io_context b;
  std::string pid;
  {
    boost::asio::io_context a;
    pid = pidOn(a);
    EXPECT_EQ(pidOn(b), pid);  // one idle connection, used in turn on both
    EXPECT_EQ(pidOn(a), pid);
    EXPECT_EQ(pidOn(a), pid);
    // a ends while the idle connection is registered with it.
  }
  EXPECT_EQ(pidOn(b), pid);
  EXPECT_EQ(pidOn(b), pid);
  {
    boost::asio::io_context c;
    EXPECT_EQ(pidOn(c), pid);
  }
  // Queries from two threads of one io_context and a second io_context at once.
  constexpr int kQueries = 12;
  Collector results(kQueries);
  boost::asio::io_context d;
  b.restart();
  for (int i = 0; i < kQueries; ++i) {
    spawnQuery(i % 2 ? b : d, pool, "SELECT pg_sleep(0.01)::text || 'x'", results.callback());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { b.run(); });
  threads.emplace_back([&] { d.run(); });
  for (auto& t : threads) t.join();
  results.wait();
  for (const auto& r : results.take()) {
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.text(0, 0), "x");
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.open, 1);
  pool->close();
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
}

TEST(Pool, UnreachableServerFailsEveryWaiter) {
  auto pool = makePool("host=127.0.0.1 port=1 connect_timeout=5", PoolOptions{2, 1});
  ASSERT_TRUE(pool);
  Collector results(6);
  boost::asio::io_context ioc;
  for (int i = 0; i < 6; ++i) spawnQuery(ioc, pool, "SELECT 1", results.callback());
  ioc.run();
  results.wait();
  for (const auto& r : results.take()) {
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind("pq: ", 0), 0u) << r.err.message();
  }
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_TRUE(pool->ping());
}

TEST(Pool, ServerErrorsKeepTheConnection) {
  auto pool = makePool("application_name=" + appName("errors"));
  ASSERT_TRUE(pool);
  auto r = runQuery(pool, "SELECT 1/0");
  EXPECT_EQ(r.err.message(), "pq: division by zero");
  auto multi = runQuery(pool, "SELECT 1; SELECT 2");
  EXPECT_EQ(multi.err.message(), "pq: cannot insert multiple commands into a prepared statement");
  auto late = runQuery(pool, "SELECT 1/(g-3) FROM generate_series(1, 5) g");
  EXPECT_EQ(late.err.message(), "pq: division by zero");
  auto ok = runQuery(pool, "SELECT 'ok'");
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value.text(0, 0), "ok");
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
}

TEST(Pool, SessionSettings) {
  auto pool = makePool("application_name=" + appName("settings"));
  ASSERT_TRUE(pool);
  auto r = runQuery(pool,
                    "SELECT current_setting('client_encoding'), current_setting('DateStyle'), "
                    "current_setting('extra_float_digits')");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.text(0, 0), "UTF8");
  EXPECT_EQ(r.value.text(0, 1), "ISO, MDY");
  EXPECT_EQ(r.value.text(0, 2), "2");
  EXPECT_FALSE(r.value.timeZone().empty());

  auto own = makePool("options='-c extra_float_digits=0'");
  ASSERT_TRUE(own);
  auto digits = runQuery(own, "SELECT current_setting('extra_float_digits')");
  ASSERT_FALSE(digits.err) << digits.err.message();
  EXPECT_EQ(digits.value.text(0, 0), "0");
}

TEST(Pool, CloseFailsWaitingQueries) {
  auto pool = makePool("application_name=" + appName("close"), PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  ASSERT_FALSE(pool->ping());
  Collector results(3);
  boost::asio::io_context ioc;
  for (int i = 0; i < 3; ++i) spawnQuery(ioc, pool, "SELECT pg_sleep(30)", results.callback());
  std::thread runner([&] { ioc.run(); });
  // Wait until the first query runs and the others wait.
  for (int i = 0; i < 1000 && pool->stats().waiting < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->stats().waiting, 2);
  pool->close();
  runner.join();
  results.wait();
  int cancelled = 0, refused = 0;
  for (const auto& r : results.take()) {
    if (r.err.message() == "pq: canceling statement due to user request") ++cancelled;
    if (r.err.message() == "pq: connection pool closed") ++refused;
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(pool->stats().open, 0);
  auto after = runQuery(pool, "SELECT 1");
  EXPECT_EQ(after.err.message(), "pq: connection pool closed");
}

}  // namespace
}  // namespace merovane::pg
