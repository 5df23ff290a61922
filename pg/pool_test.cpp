// The pool against a real PostgreSQL (PG* variables; scripts/with-postgres sets them up).
#include "pg/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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

// Rows own their result and the name of their connection's time zone: they stay readable
// after the connection closed (a pool that keeps no idle connection closes it as it comes
// back) and after the pool is gone, also once moved, on another thread.
TEST(Pool, RowsOutliveTheirConnectionAndPool) {
  auto pool = makePool("application_name=" + appName("outlive"), PoolOptions{1, 0});
  ASSERT_TRUE(pool);
  auto r = runQuery(pool,
                    "SELECT 'row ' || g AS label, g, current_setting('TimeZone') AS zone "
                    "FROM generate_series(1, 3) g");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(pool->stats().open, 0);  // closed as it came back
  pool->close();
  pool.reset();
  Rows rows = std::move(r.value);
  EXPECT_EQ(r.value.rowCount(), 0);  // what it moved from holds nothing
  EXPECT_EQ(r.value.columnCount(), 0);
  std::thread reader([&] {
    ASSERT_EQ(rows.rowCount(), 3);
    ASSERT_EQ(rows.columnCount(), 3);
    EXPECT_EQ(rows.columnName(0), "label");
    EXPECT_EQ(rows.text(2, 0), "row 3");
    EXPECT_EQ(rows.text(1, 1), "2");
    EXPECT_FALSE(rows.timeZone().empty());
    EXPECT_EQ(rows.timeZone(), rows.text(0, 2));
  });
  reader.join();
}

// A time zone's name is held once: rows of every connection with the same setting share it.
TEST(Pool, ZoneNamesAreHeldOnce) {
  const std::string berlin = "Europe/Berlin";
  const ZoneName a = ZoneName::of(berlin), b = ZoneName::of(std::string("Europe/") + "Berlin");
  EXPECT_EQ(a.view(), "Europe/Berlin");
  EXPECT_EQ(a.view().data(), b.view().data());
  EXPECT_NE(a.view().data(), berlin.data());
  const ZoneName utc = ZoneName::of("UTC");
  EXPECT_EQ(utc.view(), "UTC");
  EXPECT_NE(utc.view().data(), a.view().data());
  EXPECT_EQ(ZoneName::of("").view(), "");
  EXPECT_EQ(ZoneName().view(), "");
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

// Each way a query or create fails carries the kind that callers branch on; the texts are
// those of the tests above.
TEST(Pool, ErrorsCarryTheirKind) {
  struct Case {
    const char* name;
    std::function<Error()> fail;
    ErrorKind kind;
  };
  const std::string app = appName("kinds");
  const Case cases[] = {
      {"unparsable connection string", [] { return Pool::create("this is not a connection string").err; },
       ErrorKind::kInvalidArgument},
      {"another client encoding", [] { return Pool::create("client_encoding=LATIN1").err; },
       ErrorKind::kInvalidArgument},
      {"another date style in the options",
       [] { return Pool::create("options='-c DateStyle=German'").err; }, ErrorKind::kInvalidArgument},
      {"the server's error", [&] { return runQuery(makePool("application_name=" + app), "SELECT 1/0").err; },
       ErrorKind::kServerError},
      {"the server is unreachable",
       [] { return runQuery(makePool("host=127.0.0.1 port=1 connect_timeout=5"), "SELECT 1").err; },
       ErrorKind::kUnavailable},
      // The server's message comes with the end of the connection, on every attempt.
      {"the statement ends its own backend",
       [&] {
         return runQuery(makePool("application_name=" + app), "SELECT pg_terminate_backend(pg_backend_pid())")
             .err;
       },
       ErrorKind::kUnavailable},
      {"abandoned before it starts",
       [&] {
         std::stop_source stop;
         stop.request_stop();
         return runQuery(makePool("application_name=" + app), "SELECT 1", stop.get_token()).err;
       },
       ErrorKind::kCancelled},
      {"the pool is closed",
       [&] {
         auto pool = makePool("application_name=" + app);
         pool->close();
         return runQuery(pool, "SELECT 1").err;
       },
       ErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.fail();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("pq: ", 0), 0u) << err.message();
    EXPECT_EQ(err.kind(), c.kind) << err.message();
  }
}

const char kAbandoned[] = "pq: query abandoned";
const char kCancelled[] = "pq: canceling statement due to user request";

std::string pidOf(const Result<Rows>& r) {
  EXPECT_FALSE(r.err) << r.err.message();
  return r.err || r.value.rowCount() != 1 ? std::string("error") : std::string(r.value.text(0, 0));
}

TEST(PoolAbandon, RunningStatementIsCancelledAndItsConnectionReused) {
  // Who requests the stop: another thread, or the thread that runs the query (the callback
  // then runs there).
  for (bool fromQueryThread : {false, true}) {
    SCOPED_TRACE(fromQueryThread ? "stop on the query's thread" : "stop on another thread");
    const std::string app = appName(fromQueryThread ? "cancel_same" : "cancel_other");
    auto pool = makePool("application_name=" + app);
    ASSERT_TRUE(pool);
    const std::string pid = pidOf(runQuery(pool, "SELECT pg_backend_pid()"));

    std::stop_source stop;
    Collector result(1);
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    spawnQuery(ioc, pool, "SELECT pg_sleep(60)", stop.get_token(), result.callback());
    std::thread runner([&] { ioc.run(); });
    EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
    if (fromQueryThread) {
      boost::asio::post(ioc, [&] { stop.request_stop(); });
    } else {
      stop.request_stop();
    }
    const bool returned = result.waitFor(std::chrono::seconds(20));
    EXPECT_TRUE(returned) << "the abandoned query still runs";
    if (!returned) pool->close();  // ends the statement, so that the test can go on
    work.reset();
    runner.join();
    result.wait();
    auto r = result.take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].err.message(), kCancelled);
    // The statement is gone from the server, was not sent again, and its connection went
    // back to the pool and serves the next query.
    EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 0; }))
        << "active statements: " << activeStatements(app);
    EXPECT_EQ(countBackends(app), 1);
    PoolStats st = pool->stats();
    EXPECT_EQ(st.open, 1);
    EXPECT_EQ(st.idle, 1);
    EXPECT_EQ(st.waiting, 0);
    EXPECT_EQ(pidOf(runQuery(pool, "SELECT pg_backend_pid() FROM pg_sleep(0.2)")), pid);
  }
}

// The cancel request is held up in the relay while the statement ends on its own: neither
// the thread that requests the stop nor the query's thread waits for it, and the connection
// goes back to the pool (to the queued query) only once the request has reached the server,
// which then drops it, as the backend is idle.
TEST(PoolAbandon, ConnectionWaitsForItsCancelRequest) {
  Relay relay;
  ASSERT_NE(relay.port(), 0);
  const std::string app = appName("held_cancel");
  auto pool = makePool("host=127.0.0.1 port=" + std::to_string(relay.port()) + " application_name=" + app,
                       PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  AdminSession admin;
  ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7002)"), "");
  std::stop_source stop;
  Collector first(1), second(1);
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  spawnQuery(ioc, pool, "SELECT 'first' FROM pg_advisory_xact_lock(7002)", stop.get_token(),
             first.callback());
  EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
  spawnQuery(ioc, pool, "SELECT 'second' FROM pg_sleep(1)", second.callback());
  EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }));

  relay.hold(true);
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    stop.request_stop();
    stopReturned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return stopReturned.load(); })) << "request_stop waits for the server";
  std::atomic<bool> ioFree{false};
  boost::asio::post(ioc, [&] { ioFree = true; });
  EXPECT_TRUE(waitUntil([&] { return ioFree.load(); })) << "the query's thread waits for the server";

  // The first statement ends before its cancel request goes out.
  EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7002)::text"), "true");
  EXPECT_TRUE(waitUntil([&] {
    return adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                      "' AND state = 'active' AND query LIKE '%advisory_xact_lock%'") == "0";
  }));
  // Gives a connection handed on too early the time to start the second statement, which the
  // request would then cancel. Nothing below depends on how long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(first.count(), 0);
  EXPECT_EQ(pool->stats().waiting, 1);
  EXPECT_EQ(activeStatements(app), 0);

  relay.hold(false);
  stopper.join();
  const bool returned = first.waitFor(std::chrono::seconds(20)) && second.waitFor(std::chrono::seconds(20));
  EXPECT_TRUE(returned);
  if (!returned) pool->close();  // ends what still runs or waits, so that the test can go on
  work.reset();
  runner.join();
  // The first statement's result stands; the second ran on the same connection, untouched.
  for (auto [c, want] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    auto r = c->take();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_FALSE(r[0].err) << want << ": " << r[0].err.message();
    EXPECT_EQ(r[0].value.text(0, 0), want);
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  pool->close();
}

TEST(PoolAbandon, QueuedQueryLeavesTheQueue) {
  const std::string app = appName("abandon_queued");
  auto pool = makePool("application_name=" + app, PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  // The first query waits for an advisory lock that this session holds, so it keeps the
  // pool's one connection until the lock is given back.
  AdminSession admin;
  ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7001)"), "");

  std::mutex mu;
  std::vector<std::string> finished;  // guarded by mu: labels in completion order
  auto recorder = [&](std::string label, Collector& c) {
    return [&mu, &finished, label, cb = c.callback()](Result<Rows> r) {
      {
        std::lock_guard<std::mutex> l(mu);
        finished.push_back(label);
      }
      cb(std::move(r));
    };
  };
  auto finishedSoFar = [&] {
    std::lock_guard<std::mutex> l(mu);
    return finished;
  };
  Collector first(1), second(1), third(1);
  std::stop_source stopSecond;
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  spawnQuery(ioc, pool, "SELECT 'first' FROM pg_advisory_xact_lock(7001)", recorder("first", first));
  EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
  spawnQuery(ioc, pool, "SELECT 'second'", stopSecond.get_token(), recorder("second", second));
  EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }));
  spawnQuery(ioc, pool, "SELECT 'third'", recorder("third", third));
  EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == 2; }));

  stopSecond.request_stop();
  // The callback took the query out of the queue before request_stop returned.
  EXPECT_EQ(pool->stats().waiting, 1);
  EXPECT_TRUE(second.waitFor(std::chrono::seconds(20)));
  // It returned while the first query still holds the connection.
  EXPECT_EQ(finishedSoFar(), std::vector<std::string>{"second"});
  EXPECT_EQ(activeStatements(app), 1);
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.waiting, 1);

  EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7001)::text"), "true");
  const bool returned = first.waitFor(std::chrono::seconds(20)) && third.waitFor(std::chrono::seconds(20));
  EXPECT_TRUE(returned);
  if (!returned) pool->close();  // ends what still runs or waits, so that the test can go on
  work.reset();
  runner.join();

  auto s = second.take();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].err.message(), kAbandoned);
  for (auto [c, want] : {std::pair{&first, "first"}, std::pair{&third, "third"}}) {
    auto r = c->take();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_FALSE(r[0].err) << want << ": " << r[0].err.message();
    EXPECT_EQ(r[0].value.text(0, 0), want);
  }
  EXPECT_EQ(finishedSoFar(), (std::vector<std::string>{"second", "first", "third"}));
  st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.waiting, 0);
}

// A query takes the idle connection whose socket waits on its own io_context already, when
// there is one, rather than the oldest idle one.
TEST(Pool, IdleConnectionOfTheCallersIoContextIsPreferred) {
  const std::string app = appName("prefer_context");
  auto pool = makePool("application_name=" + app, PoolOptions{2, 2});
  ASSERT_TRUE(pool);
  boost::asio::io_context a, b;
  // Two statements at once, one from each io_context, so that each opens a connection: both
  // wait for an advisory lock that this session holds until both run.
  AdminSession admin;
  ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7101)"), "");
  Collector onA(1), onB(1);
  const std::string pidSql = "SELECT pg_backend_pid()::text FROM pg_advisory_xact_lock_shared(7101)";
  spawnQuery(a, pool, pidSql, onA.callback());
  spawnQuery(b, pool, pidSql, onB.callback());
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 2; }));
  EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7101)::text"), "true");
  ta.join();
  tb.join();
  auto ra = onA.take(), rb = onB.take();
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  ASSERT_FALSE(ra[0].err) << ra[0].err.message();
  ASSERT_FALSE(rb[0].err) << rb[0].err.message();
  const std::string pidA(ra[0].value.text(0, 0)), pidB(rb[0].value.text(0, 0));
  ASSERT_NE(pidA, pidB);
  // Whatever the order the two went idle in, each io_context keeps its own connection; taking
  // the oldest idle one would hand a or b the other's at least once.
  const std::pair<boost::asio::io_context*, const std::string*> rounds[] = {
      {&a, &pidA}, {&a, &pidA}, {&b, &pidB}, {&b, &pidB}, {&a, &pidA}, {&b, &pidB}, {&b, &pidB}, {&a, &pidA}};
  for (const auto& [ioc, pid] : rounds) {
    auto r = runOn(*ioc, pool, "SELECT pg_backend_pid()::text");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(r.value.text(0, 0)), *pid) << (ioc == &a ? "on a" : "on b");
  }
  // An io_context with no connection of its own takes an idle one and opens none.
  boost::asio::io_context c;
  auto r = runOn(c, pool, "SELECT pg_backend_pid()::text");
  ASSERT_FALSE(r.err) << r.err.message();
  const std::string pidC(r.value.text(0, 0));
  EXPECT_TRUE(pidC == pidA || pidC == pidB) << pidC;
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(countBackends(app), 2);
  pool->close();
}

// Queries waiting from several io_contexts are served in the order they came, on the pool's
// one connection, when no waiter may be passed over; and one abandoned in the queue leaves it
// without upsetting the others.
TEST(PoolAbandon, WaitersFromSeveralIoContextsKeepTheirOrder) {
  const std::string app = appName("order_contexts");
  auto pool = makePool("application_name=" + app, PoolOptions{1, 1, 0});
  ASSERT_TRUE(pool);
  boost::asio::io_context a, b;
  // A sequence of the connection's own session: a statement on any other connection fails,
  // and the numbers it hands out give the order in which the statements ran.
  auto made = runOn(a, pool, "CREATE TEMP SEQUENCE merovane_order");
  ASSERT_FALSE(made.err) << made.err.message();
  AdminSession admin;
  ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7102)"), "");
  auto workA = boost::asio::make_work_guard(a);
  auto workB = boost::asio::make_work_guard(b);
  a.restart();
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });

  constexpr int kQueries = 6;
  constexpr int kAbandonedQuery = 3;
  std::vector<std::unique_ptr<Collector>> results;
  std::stop_source stop;
  for (int i = 0; i < kQueries; ++i) {
    results.push_back(std::make_unique<Collector>(1));
    // The first holds the connection until the lock is given back; the others queue behind it
    // one at a time, alternating between the two io_contexts.
    const std::string sql = i == 0 ? "SELECT nextval('merovane_order')::text FROM pg_advisory_xact_lock(7102)"
                                   : "SELECT nextval('merovane_order')::text";
    spawnQuery(i % 2 ? b : a, pool, sql, i == kAbandonedQuery ? stop.get_token() : std::stop_token(),
               results.back()->callback());
    if (i == 0) {
      EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
    } else {
      EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == i; }));
    }
  }
  stop.request_stop();
  EXPECT_EQ(pool->stats().waiting, kQueries - 2);
  EXPECT_TRUE(results[kAbandonedQuery]->waitFor(std::chrono::seconds(20)));
  EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7102)::text"), "true");
  bool returned = true;
  for (auto& r : results) returned = r->waitFor(std::chrono::seconds(20)) && returned;
  EXPECT_TRUE(returned);
  if (!returned) pool->close();  // ends what still runs or waits, so that the test can go on
  workA.reset();
  workB.reset();
  ta.join();
  tb.join();

  int expected = 1;
  for (int i = 0; i < kQueries; ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    auto r = results[i]->take();
    ASSERT_EQ(r.size(), 1u);
    if (i == kAbandonedQuery) {
      EXPECT_EQ(r[0].err.message(), kAbandoned);
      continue;
    }
    ASSERT_FALSE(r[0].err) << r[0].err.message();
    EXPECT_EQ(r[0].value.text(0, 0), std::to_string(expected++));
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.waiting, 0);
  pool->close();
}

TEST(PoolAbandon, AbandonedBeforeStartTakesNoConnection) {
  // An empty pool (a query would open a connection) and one with an idle connection (a
  // query would take it).
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "idle connection" : "empty pool");
    const std::string app = appName(warm ? "before_warm" : "before_cold");
    auto pool = makePool("application_name=" + app);
    ASSERT_TRUE(pool);
    std::string pid;
    if (warm) pid = pidOf(runQuery(pool, "SELECT pg_backend_pid()"));
    const PoolStats before = pool->stats();
    const int backends = countBackends(app);
    EXPECT_EQ(backends, warm ? 1 : 0);

    std::stop_source stop;
    stop.request_stop();
    auto r = runQuery(pool, "SELECT pg_backend_pid()", stop.get_token());
    EXPECT_EQ(r.err.message(), kAbandoned);
    const PoolStats after = pool->stats();
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.idle, before.idle);
    EXPECT_EQ(after.waiting, 0);
    EXPECT_EQ(countBackends(app), backends);
    if (warm) {
      EXPECT_EQ(pidOf(runQuery(pool, "SELECT pg_backend_pid()")), pid);
    }
  }
}

TEST(PoolAbandon, StopAfterTheStatementFinishedChangesNothing) {
  // The stop comes from the completion handler (on the query's thread, right after the
  // result) or later from another thread.
  for (bool inHandler : {true, false}) {
    SCOPED_TRACE(inHandler ? "stop in the completion handler" : "stop afterwards");
    const std::string app = appName(inHandler ? "after_handler" : "after_later");
    auto pool = makePool("application_name=" + app);
    ASSERT_TRUE(pool);
    std::stop_source stop;
    Result<Rows> r;
    boost::asio::io_context ioc;
    spawnQuery(ioc, pool, "SELECT pg_backend_pid()", stop.get_token(), [&](Result<Rows> res) {
      r = std::move(res);
      if (inHandler) stop.request_stop();
    });
    ioc.run();
    if (!inHandler) stop.request_stop();
    const std::string pid = pidOf(r);
    PoolStats st = pool->stats();
    EXPECT_EQ(st.open, 1);
    EXPECT_EQ(st.idle, 1);
    // A cancel request sent now would hit the next statement, which sleeps to give it time.
    EXPECT_EQ(pidOf(runQuery(pool, "SELECT pg_backend_pid() FROM pg_sleep(0.3)")), pid);
    EXPECT_EQ(pool->stats().idle, 1);
  }
}

// Many queries on three threads of two io_contexts, started and abandoned at random moments:
// before they start, while they wait for a connection, while their statement runs or after
// it finished. Runs under ThreadSanitizer as well.
TEST(PoolAbandon, RandomStopsUnderConcurrentQueries) {
  const std::string app = appName("random_stops");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  struct Kind {
    const char* sql;
    const char* value;  // the result's text, or null when error is expected
    const char* error;
  };
  const Kind kinds[] = {
      {"SELECT 'quick'", "quick", nullptr},
      {"SELECT 'short' FROM pg_sleep(0.05)", "short", nullptr},
      {"SELECT 'long' FROM pg_sleep(0.4)", "long", nullptr},
      {"SELECT 1/0", nullptr, "pq: division by zero"},
  };
  enum Stop { kNever, kBefore, kFromOtherThread, kFromQueryThread };
  constexpr int kQueries = 60;
  struct Query {
    int kind;
    Stop stop;
    // When it starts, over half the time the queries take on three connections, so that a
    // queue forms but stays short, and when its stop comes, up to a long statement later.
    std::chrono::milliseconds start, stopAt;
    std::stop_source source;
    std::optional<Result<Rows>> result;  // guarded by mu
  };
  std::vector<Query> queries(kQueries);
  for (auto& q : queries) {
    q.kind = static_cast<int>(rng() % std::size(kinds));
    q.stop = static_cast<Stop>(rng() % 4);
    q.start = std::chrono::milliseconds(rng() % 1500);
    q.stopAt = q.start + std::chrono::milliseconds(rng() % 500);
  }
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;  // guarded by mu

  boost::asio::io_context a, b;
  auto workA = boost::asio::make_work_guard(a);
  auto workB = boost::asio::make_work_guard(b);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { a.run(); });
  threads.emplace_back([&] { a.run(); });
  threads.emplace_back([&] { b.run(); });
  // Two threads start the queries and request their stops, each for half of them, in time
  // order. A stop "from the query's thread" is posted to the query's io_context.
  std::vector<std::thread> drivers;
  const auto epoch = std::chrono::steady_clock::now();
  for (int t = 0; t < 2; ++t) {
    drivers.emplace_back([&, t] {
      std::vector<std::pair<std::chrono::milliseconds, int>> events;  // (when, query), stops negated
      for (int i = t; i < kQueries; i += 2) {
        events.emplace_back(queries[i].start, i);
        if (queries[i].stop == kFromOtherThread || queries[i].stop == kFromQueryThread) {
          events.emplace_back(queries[i].stopAt, -1 - i);
        }
      }
      std::sort(events.begin(), events.end());
      for (auto [when, e] : events) {
        std::this_thread::sleep_until(epoch + when);
        const int i = e >= 0 ? e : -1 - e;
        Query& q = queries[i];
        boost::asio::io_context& ioc = i % 3 ? a : b;
        if (e < 0) {
          if (q.stop == kFromOtherThread) {
            q.source.request_stop();
          } else {
            boost::asio::post(ioc, [&q] { q.source.request_stop(); });
          }
          continue;
        }
        if (q.stop == kBefore) q.source.request_stop();
        spawnQuery(ioc, pool, kinds[q.kind].sql, q.source.get_token(), [&, i](Result<Rows> r) {
          std::lock_guard<std::mutex> l(mu);
          queries[i].result = std::move(r);
          if (++done == kQueries) cv.notify_all();
        });
      }
    });
  }
  for (auto& t : drivers) t.join();
  bool all;
  {
    std::unique_lock<std::mutex> l(mu);
    all = cv.wait_for(l, std::chrono::seconds(120), [&] { return done == kQueries; });
  }
  EXPECT_TRUE(all) << "queries done: " << done << " of " << kQueries;
  if (!all) pool->close();  // fails what still waits, so that the threads end
  workA.reset();
  workB.reset();
  for (auto& t : threads) t.join();

  int abandoned = 0, cancelled = 0;
  for (int i = 0; i < kQueries; ++i) {
    const Query& q = queries[i];
    const Kind& k = kinds[q.kind];
    SCOPED_TRACE("query " + std::to_string(i) + ": " + k.sql + ", stop " + std::to_string(q.stop));
    ASSERT_TRUE(q.result.has_value());
    const Result<Rows>& r = *q.result;
    const std::string err = r.err.message();
    if (q.stop == kBefore) {
      EXPECT_EQ(err, kAbandoned);
      continue;
    }
    if (q.stop != kNever && (err == kAbandoned || err == kCancelled)) {
      ++(err == kAbandoned ? abandoned : cancelled);
      continue;
    }
    // Not stopped, or stopped too late to matter: the statement's own outcome.
    if (k.value) {
      ASSERT_FALSE(r.err) << err;
      EXPECT_EQ(r.value.text(0, 0), k.value);
    } else {
      EXPECT_EQ(err, k.error);
    }
  }
  std::cout << "seed " << seed << ": abandoned while waiting " << abandoned << ", cancelled while running "
            << cancelled << "\n";
  // Every connection went back to the pool or closed; no statement is left running.
  PoolStats st = pool->stats();
  EXPECT_EQ(st.waiting, 0);
  EXPECT_EQ(st.open, st.idle);
  EXPECT_LE(st.idle, 1);
  EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 0; }))
      << "active statements: " << activeStatements(app);
  EXPECT_TRUE(waitForBackends(app, 1)) << "backends left: " << countBackends(app);
  EXPECT_NE(pidOf(runQuery(pool, "SELECT pg_backend_pid() FROM pg_sleep(0.1)")), "error");
  pool->close();
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
}

// close sends its cancel requests without the pool's lock: while one is held up in the
// relay, a query still gets its answer from the pool (which is closed by then).
TEST(PoolAbandon, CloseSendsCancelRequestsWithoutTheLock) {
  Relay relay;
  ASSERT_NE(relay.port(), 0);
  const std::string app = appName("close_unlocked");
  auto pool = makePool("host=127.0.0.1 port=" + std::to_string(relay.port()) + " application_name=" + app,
                       PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  Collector running(1);
  boost::asio::io_context ioc;
  spawnQuery(ioc, pool, "SELECT pg_sleep(60)", running.callback());
  std::thread runner([&] { ioc.run(); });
  EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));

  relay.hold(true);
  std::atomic<bool> closeReturned{false}, probed{false};
  std::thread closer([&] {
    pool->close();
    closeReturned = true;
  });
  // Waits in the queue until close fails it, or finds the pool closed; either needs the lock.
  Result<Rows> probe;
  std::thread prober([&] {
    probe = runQuery(pool, "SELECT 1");
    probed = true;
  });
  EXPECT_TRUE(waitUntil([&] { return probed.load(); })) << "the pool's lock is held";
  EXPECT_FALSE(closeReturned);  // close still waits for the server
  relay.hold(false);
  closer.join();
  prober.join();
  runner.join();
  EXPECT_EQ(probe.err.message(), "pq: connection pool closed");
  auto r = running.take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err.message(), kCancelled);
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
}

TEST(PoolAbandon, IoContextDestroyedWithAQueryInFlight) {
  const std::string app = appName("teardown");
  auto pool = makePool("application_name=" + app);
  ASSERT_TRUE(pool);
  std::atomic<bool> delivered{false};
  {
    auto ioc = std::make_unique<boost::asio::io_context>();
    spawnQuery(*ioc, pool, "SELECT pg_sleep(30)", [&](Result<Rows>) { delivered = true; });
    std::thread runner([&] { ioc->run(); });
    EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
    ioc->stop();
    runner.join();
    ioc.reset();  // destroys the suspended query coroutine
  }
  EXPECT_FALSE(delivered);
  // The connection left the pool's books, and its statement and backend went away.
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.waiting, 0);
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
  // The pool goes on serving, and closes cleanly.
  auto r = runQuery(pool, "SELECT 'after'");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.text(0, 0), "after");
  pool->close();
  EXPECT_EQ(pool->stats().open, 0);
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
}

// The service runs each query on its connection's strand. When the io_context goes with one
// query running and another waiting for the connection, the strands shut down first; the
// running query, destroyed afterwards, gives its place to the waiter, and the hand-over to the
// waiter's strand is destroyed at once, giving the place back on the same thread. The pool must
// not hold its lock meanwhile. A deadlock here is reported by the watchdog, which ends the test
// rather than letting it hang.
TEST(PoolAbandon, IoContextDestroyedWithQueriesRunningAndWaitingOnStrands) {
  const std::string app = appName("teardown_strands");
  auto pool = makePool("application_name=" + app, PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  std::atomic<int> delivered{0};
  {
    auto ioc = std::make_unique<boost::asio::io_context>();
    for (const char* sql : {"SELECT pg_sleep(30)", "SELECT 'waits'"}) {
      boost::asio::co_spawn(boost::asio::make_strand(*ioc), pool->query(sql),
                            [&](std::exception_ptr, Result<Rows>) { ++delivered; });
    }
    std::thread runner([&] { ioc->run(); });
    EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1 && pool->stats().waiting == 1; }))
        << "active " << activeStatements(app) << ", waiting " << pool->stats().waiting;
    ioc->stop();
    runner.join();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      ioc.reset();  // destroys both suspended query coroutines
      destroyed = true;
    });
    if (!waitUntil([&] { return destroyed.load(); }, std::chrono::seconds(60))) {
      std::fprintf(stderr,
                   "IoContextDestroyedWithQueriesRunningAndWaitingOnStrands: the io_context's "
                   "destruction did not return: the pool re-entered its own lock\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    destroyer.join();
  }
  EXPECT_EQ(delivered, 0);
  // Both places went back: nothing open, idle or waiting, and the backend went away.
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.waiting, 0);
  EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
  auto r = runQuery(pool, "SELECT 'after'");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.text(0, 0), "after");
  pool->close();
  EXPECT_EQ(pool->stats().open, 0);
}

// An io_context run by a thread of its own, which the test can hold busy: while held, the
// thread runs nothing else, so that no query of that io_context can resume.
class HeldThread {
 public:
  HeldThread() : work_(boost::asio::make_work_guard(ioc)), thread_([this] { ioc.run(); }) {}
  ~HeldThread() {
    release();
    work_.reset();
    thread_.join();
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  // Returns once the thread is held.
  void hold() {
    gate_.emplace();
    std::shared_future<void> open = gate_->get_future().share();
    std::atomic<bool> entered{false};
    boost::asio::post(ioc, [open, &entered] {
      entered = true;
      open.wait();
    });
    while (!entered) std::this_thread::yield();
  }
  void release() {
    if (gate_) gate_->set_value();
    gate_.reset();
  }

  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<std::promise<void>> gate_;
  std::thread thread_;
};

// The statements of the application's backends that run (or wait for a lock) and contain
// text.
int runningWith(const std::string& app, const std::string& text) {
  std::string n = adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                             "' AND state = 'active' AND strpos(query, '" + text + "') > 0");
  return n.rfind("error", 0) == 0 ? -1 : std::stoi(n);
}

// A connection given back on one io_context to a query waiting on another: the query's
// statement goes to the server at once, while the query's own thread is still busy; the
// query, once its thread gets to it, only reads the answer. What may happen meanwhile (the
// query is abandoned, the backend is terminated, the pool closes) is treated as for any
// running statement.
TEST(PoolHandOver, StatementRunsWhileTheWaitersThreadIsBusy) {
  enum class Meanwhile { kAbandoned, kTerminated, kClosed };
  const struct {
    const char* name;
    Meanwhile meanwhile;
  } cases[] = {
      {"abandoned", Meanwhile::kAbandoned},
      {"terminated", Meanwhile::kTerminated},
      {"closed", Meanwhile::kClosed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string app = appName((std::string("handover_") + tc.name).c_str());
    auto pool = makePool("application_name=" + app, PoolOptions{1, 1});
    ASSERT_TRUE(pool);
    AdminSession admin;
    ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7201)"), "");
    ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7202)"), "");
    HeldThread a, b;
    Collector first(1), second(1);
    std::stop_source stop;
    // The first holds the one connection until 7201 is given back; the second waits for it on
    // the other io_context, and its statement then waits for 7202.
    spawnQuery(a.ioc, pool, "SELECT pg_backend_pid()::text FROM pg_advisory_xact_lock(7201)",
               first.callback());
    EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
    spawnQuery(b.ioc, pool, "SELECT pg_backend_pid()::text AS handed_over FROM pg_advisory_xact_lock_shared(7202)",
               stop.get_token(), second.callback());
    EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == 1; }));

    b.hold();
    EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7201)::text"), "true");
    ASSERT_TRUE(first.waitFor(std::chrono::seconds(20)));
    const std::string pid = pidOf(first.take()[0]);
    // Sent by the thread that gave the connection back, while b's thread is held.
    EXPECT_TRUE(waitUntil([&] { return runningWith(app, "handed_over") == 1; }))
        << "the waiter's statement was not sent on hand-over";
    EXPECT_EQ(pool->stats().waiting, 0);
    EXPECT_EQ(second.count(), 0);

    switch (tc.meanwhile) {
      case Meanwhile::kAbandoned:
        stop.request_stop();
        break;
      case Meanwhile::kTerminated:
        EXPECT_EQ(adminQuery("SELECT pg_terminate_backend(" + pid + ")"), "t");
        EXPECT_TRUE(waitForBackends(app, 0));
        // The statement goes again on a new connection and must be able to finish there.
        EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7202)::text"), "true");
        break;
      case Meanwhile::kClosed:
        pool->close();  // asks the server to cancel the statement
        break;
    }
    if (tc.meanwhile != Meanwhile::kTerminated) {
      // The server ended the statement while its query could not read the answer yet.
      EXPECT_TRUE(waitUntil([&] { return runningWith(app, "handed_over") == 0; }))
          << "the handed-over statement was not cancelled";
    }
    b.release();
    ASSERT_TRUE(second.waitFor(std::chrono::seconds(20)));
    auto r = second.take();
    ASSERT_EQ(r.size(), 1u);
    switch (tc.meanwhile) {
      case Meanwhile::kAbandoned: {
        EXPECT_EQ(r[0].err.message(), kCancelled);
        EXPECT_EQ(r[0].err.kind(), ErrorKind::kServerError);
        // The connection went back to the pool usable, and its next statement is not the one
        // cancelled: it waits for 7202 until it is given back, and then succeeds.
        PoolStats st = pool->stats();
        EXPECT_EQ(st.open, 1);
        EXPECT_EQ(st.idle, 1);
        Collector next(1);
        spawnQuery(a.ioc, pool, "SELECT pg_backend_pid()::text AS after_cancel FROM pg_advisory_xact_lock_shared(7202)",
                   next.callback());
        EXPECT_TRUE(waitUntil([&] { return runningWith(app, "after_cancel") == 1; }));
        EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7202)::text"), "true");
        ASSERT_TRUE(next.waitFor(std::chrono::seconds(20)));
        EXPECT_EQ(pidOf(next.take()[0]), pid);
        break;
      }
      case Meanwhile::kTerminated: {
        // Not abandoned: the statement was sent again, on a new connection.
        const std::string again = pidOf(r[0]);
        EXPECT_NE(again, pid);
        EXPECT_NE(again, "error");
        PoolStats st = pool->stats();
        EXPECT_EQ(st.open, 1);
        EXPECT_EQ(st.idle, 1);
        break;
      }
      case Meanwhile::kClosed: {
        EXPECT_EQ(r[0].err.message(), kCancelled);
        EXPECT_EQ(pool->stats().open, 0);
        EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
        EXPECT_EQ(runQuery(pool, "SELECT 1").err.message(), "pq: connection pool closed");
        EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7202)::text"), "true");
        break;
      }
    }
    pool->close();
    EXPECT_TRUE(waitForBackends(app, 0)) << "backends left: " << countBackends(app);
  }
}

// Waiters alternating between two io_contexts are served in the order they came, also when
// one io_context's thread is busy as the connection reaches its waiter: the next waiter
// waits until that waiter has read its answer.
TEST(PoolHandOver, WaitersKeepTheirOrderWhileOneIoContextIsBusy) {
  const std::string app = appName("handover_order");
  auto pool = makePool("application_name=" + app, PoolOptions{1, 1, 0});
  ASSERT_TRUE(pool);
  HeldThread a, b;
  Collector made(1);
  spawnQuery(a.ioc, pool, "CREATE TEMP SEQUENCE merovane_handover_order", made.callback());
  ASSERT_TRUE(made.waitFor(std::chrono::seconds(20)));
  ASSERT_FALSE(made.take()[0].err);
  AdminSession admin;
  ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7203)"), "");

  constexpr int kQueries = 6;
  std::vector<std::unique_ptr<Collector>> results;
  for (int i = 0; i < kQueries; ++i) {
    results.push_back(std::make_unique<Collector>(1));
    // Each statement names itself, so that the server tells which one ran last.
    const std::string sql = "SELECT nextval('merovane_handover_order')::text AS query_" + std::to_string(i) +
                            (i == 0 ? " FROM pg_advisory_xact_lock(7203)" : "");
    spawnQuery(i % 2 ? b.ioc : a.ioc, pool, sql, results.back()->callback());
    if (i == 0) {
      EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
    } else {
      EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == i; }));
    }
  }
  b.hold();
  EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7203)::text"), "true");
  // Query 1 (on b) ran on the server while b's thread is held; query 2 (on a) waits for it.
  EXPECT_TRUE(waitUntil([&] {
    return adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                      "' AND state = 'idle' AND strpos(query, 'query_1') > 0") == "1";
  }));
  EXPECT_EQ(pool->stats().waiting, kQueries - 2);
  EXPECT_EQ(results[2]->count(), 0);
  b.release();
  for (int i = 0; i < kQueries; ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    ASSERT_TRUE(results[i]->waitFor(std::chrono::seconds(20)));
    auto r = results[i]->take();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_FALSE(r[0].err) << r[0].err.message();
    EXPECT_EQ(r[0].value.text(0, 0), std::to_string(i + 1));
  }
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  EXPECT_EQ(st.waiting, 0);
  pool->close();
}

// A connection given back goes to the oldest waiter on the io_context that gave it back, and
// the oldest waiter of all is passed over that way at most maxPassOver times. Waiters
// alternate between two io_contexts behind one connection held on a; the sequence tells the
// order in which their statements ran.
TEST(PoolHandOver, ConnectionsStayOnTheirIoContextWithinThePassOverBound) {
  struct Case {
    int maxPassOver;
    std::vector<int> served;  // query numbers, in the order their statements ran
  };
  const Case cases[] = {
      // a holds 0, 2, 4, 6, 8; b holds 1, 3, 5, 7. Query 1 is passed over by 2, 4 and 6; then
      // the connection moves to b and serves b's waiters in order, and last a's 8.
      {3, {0, 2, 4, 6, 1, 3, 5, 7, 8}},
      // Each oldest waiter gives way once: 1 to 2, 4 to 5 and 7 to 8.
      {1, {0, 2, 1, 3, 5, 4, 6, 8, 7}},
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("maxPassOver " + std::to_string(tc.maxPassOver));
    const std::string app = appName("pass_over");
    auto pool = makePool("application_name=" + app, PoolOptions{1, 1, tc.maxPassOver});
    ASSERT_TRUE(pool);
    HeldThread a, b;
    Collector made(1);
    spawnQuery(a.ioc, pool, "CREATE TEMP SEQUENCE merovane_pass_over", made.callback());
    ASSERT_TRUE(made.waitFor(std::chrono::seconds(20)));
    ASSERT_FALSE(made.take()[0].err);
    AdminSession admin;
    ASSERT_EQ(admin.query("SELECT pg_advisory_lock(7204)"), "");
    const int queries = static_cast<int>(tc.served.size());
    std::vector<std::unique_ptr<Collector>> results;
    for (int i = 0; i < queries; ++i) {
      results.push_back(std::make_unique<Collector>(1));
      const std::string sql = "SELECT nextval('merovane_pass_over')::text" +
                              std::string(i == 0 ? " FROM pg_advisory_xact_lock(7204)" : "");
      spawnQuery(i % 2 ? b.ioc : a.ioc, pool, sql, results.back()->callback());
      if (i == 0) {
        EXPECT_TRUE(waitUntil([&] { return activeStatements(app) == 1; }));
      } else {
        EXPECT_TRUE(waitUntil([&] { return pool->stats().waiting == i; }));
      }
    }
    EXPECT_EQ(admin.query("SELECT pg_advisory_unlock(7204)::text"), "true");
    std::vector<int> served(static_cast<std::size_t>(queries), -1);
    for (int i = 0; i < queries; ++i) {
      ASSERT_TRUE(results[i]->waitFor(std::chrono::seconds(20))) << "query " << i;
      auto r = results[i]->take();
      ASSERT_EQ(r.size(), 1u);
      ASSERT_FALSE(r[0].err) << r[0].err.message();
      const int rank = std::stoi(std::string(r[0].value.text(0, 0))) - 1;
      ASSERT_TRUE(rank >= 0 && rank < queries) << rank;
      served[static_cast<std::size_t>(rank)] = i;
    }
    EXPECT_EQ(served, tc.served);
    EXPECT_EQ(pool->stats().waiting, 0);
    pool->close();
  }
}

}  // namespace
}  // namespace merovane::pg
