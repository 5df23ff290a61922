// Evaluations per second of table reports through the pool (3 connections), with several
// evaluations in flight so that every connection stays busy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "merovane/database.h"
#include "merovane/evaluate.h"

namespace {

// The pool every evaluation goes through; dialled by main before the benchmarks run.
std::shared_ptr<merovane::pg::Pool> db;

// Evaluations completed in the whole run, warm-ups included: main prints it on stderr, so that
// a profile or a system-call count of the run can be taken per statement.
std::atomic<long> evaluations{0};

constexpr int kInFlight = 6;
constexpr int kBatch = 120;
// Network threads running the evaluations (PG_BENCH_THREADS, default 2: one per core, as the service runs them).
const int kThreads = [] {
  const char* v = std::getenv("PG_BENCH_THREADS");
  return v ? std::max(1, std::atoi(v)) : 2;
}();

// How the network threads share I/O contexts (PG_BENCH_CONTEXTS): "thread" (the default), one
// context per thread run by that thread alone, as the service runs them (a connection moves
// between contexts when it is handed to a waiter on another); "shared", one context run by
// every thread.
const bool kSharedContext = [] {
  const char* v = std::getenv("PG_BENCH_CONTEXTS");
  return v != nullptr && std::string(v) == "shared";
}();

// Keeps kInFlight evaluations of one query running on kThreads network threads until stopped, so
// that the pool's connections stay open and busy between measured batches. Each evaluation
// starts the next one on its own context.
class Driver {
 public:
  // work runs one evaluation and says whether it succeeded.
  using Work = std::function<boost::asio::awaitable<bool>()>;
  explicit Driver(Work work) : work_(std::move(work)) {
    const int contexts = kSharedContext ? 1 : kThreads;
    for (int i = 0; i < contexts; ++i) {
      iocs_.push_back(kSharedContext ? std::make_unique<boost::asio::io_context>()
                                     : std::make_unique<boost::asio::io_context>(1));
    }
    for (int i = 0; i < kInFlight; ++i) launch(*iocs_[i % contexts]);
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { iocs_[i % iocs_.size()]->run(); });
  }
  ~Driver() {
    running_ = false;
    for (auto& t : threads_) t.join();  // run() returns when the last evaluation ends
  }
  // Waits until n more evaluations have completed.
  void waitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    const long target = completed_.load() + n;
    target_.store(target);
    cv_.wait(l, [&] { return completed_.load() >= target; });
  }
  int failures() const { return failures_; }

 private:
  void launch(boost::asio::io_context& ioc) {
    boost::asio::co_spawn(ioc, work_(),
                          [this, &ioc](std::exception_ptr ex, bool ok) {
                            if (ex || !ok) ++failures_;
                            evaluations.fetch_add(1, std::memory_order_relaxed);
                            // Only the evaluation that completes a batch takes the lock, to wake
                            // the measuring thread: the others cost the pool's threads no lock.
                            if (completed_.fetch_add(1) + 1 == target_.load()) {
                              std::lock_guard<std::mutex> l(mu_);
                              cv_.notify_all();
                            }
                            if (running_) launch(ioc);
                          });
  }

  const Work work_;
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::vector<std::thread> threads_;
  std::atomic<bool> running_{true};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // Evaluations completed, and the count at which the measuring thread wants waking; that
  // thread checks completed_ under mu_, which the waking evaluation takes before it notifies.
  std::atomic<long> completed_{0};
  std::atomic<long> target_{-1};
};

void run(benchmark::State& state, Driver::Work work) {
  Driver driver(std::move(work));
  driver.waitFor(kBatch);  // warm-up: opens the connections
  for (auto _ : state) driver.waitFor(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (driver.failures()) state.SkipWithError("evaluation failed");
}

// A table report evaluated into values (Evaluate, as the JSON form of a report reads it).
void evaluate(benchmark::State& state, std::string query) {
  run(state, [query]() -> boost::asio::awaitable<bool> {
    auto r = co_await merovane::Evaluate(*db, merovane::Report("", "bench", "table", query));
    co_return !r.err;
  });
}
// A table report evaluated into the text of its page's cells (tableText, as the table page
// reads it).
void evaluateText(benchmark::State& state, std::string query) {
  run(state, [query]() -> boost::asio::awaitable<bool> {
    auto r = co_await merovane::tableText(*db, merovane::Report("", "bench", "table", query));
    co_return !r.err;
  });
}
// The statement a table report sends, through the pool alone: the rows as libpq delivers
// them, read by nobody (what pgbench does with them).
void poolOnly(benchmark::State& state, std::string query) {
  const std::string sql = merovane::limitResultRows(query);
  run(state, [sql]() -> boost::asio::awaitable<bool> {
    auto r = co_await db->query(sql);
    co_return !r.err;
  });
}

constexpr const char* k128Rows = "SELECT g, g*2.5, now() FROM generate_series(1,128) g";
void BM_EvaluateSelect1(benchmark::State& state) { evaluate(state, "SELECT 1"); }
void BM_Evaluate128Rows(benchmark::State& state) { evaluate(state, k128Rows); }
void BM_TableText128Rows(benchmark::State& state) { evaluateText(state, k128Rows); }
void BM_PoolSelect1(benchmark::State& state) { poolOnly(state, "SELECT 1"); }
void BM_Pool128Rows(benchmark::State& state) { poolOnly(state, k128Rows); }
BENCHMARK(BM_EvaluateSelect1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evaluate128Rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableText128Rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolSelect1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pool128Rows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto pool = merovane::dial("application_name=merovane_bench");
  if (pool.err) {
    std::fprintf(stderr, "dial: %s\n", pool.err.message().c_str());
    return 1;
  }
  db = pool.value;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  merovane::closeDb(db);
  std::fprintf(stderr, "evaluations: %ld\n", evaluations.load());
  return 0;
}
