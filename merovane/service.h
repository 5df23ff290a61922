#pragma once
// The service object: everything the request handlers use, built once at start-up and owned
// by the serving phase, which binds the routes to it (routes.h).
//
// Thread-safety: the members are set before serving begins and not replaced while requests
// run; the store, the pool, the page set, the writer and the cache are each safe to use from
// any number of threads at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "http/request.h"
#include "merovane/init.h"
#include "pg/pool.h"
#include "store/store.h"

namespace merovane {

// The thread that runs store writes. One is enough: the store runs one write transaction at a
// time anyway, and a burst of saves (each waiting for that writer and syncing the file) then
// stalls no network thread. Started with the first write after construction or after finish.
// Safe to call from any thread.
class StoreWriter {
 public:
  StoreWriter() = default;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  ~StoreWriter() { finish(); }

  // Runs write on the writer thread and resumes the caller on its own executor with the
  // result.
  boost::asio::awaitable<Error> run(std::function<Error()> write);
  // Waits until every write handed over so far has run, then ends the thread (the next write
  // starts a new one). Serving calls it once the network threads have stopped, so that no save
  // is still running when the store closes, or resumes a caller whose I/O context is gone.
  void finish();

 private:
  boost::asio::thread_pool::executor_type executor();

  Mutex mu_;
  std::unique_ptr<boost::asio::thread_pool> pool_ MEROVANE_GUARDED_BY(mu_);
};

// The last report list page rendered. The list page depends on its template and the stored
// reports alone, so it is kept with the template and the store version it was read at and
// sent again until a commit (or a reopen of the store) changes the version. Safe to call from
// any thread: the page, its template and its version are kept together in one immutable
// record that is swapped whole, so a reader sees one page with its own version, and readers
// share the page instead of copying it. The page is kept as a whole answer, its header fields
// with it, so that sending it again builds nothing.
class ListPageCache {
 public:
  // The kept page when it was rendered with tpl at version v; nullptr otherwise.
  std::shared_ptr<const http::PreparedAnswer> Find(const Template* tpl, const store::Version& v);
  void Keep(const Template* tpl, const store::Version& v, std::shared_ptr<const http::PreparedAnswer> page);

 private:
  struct Kept {
    const Template* tpl;
    store::Version version;
    std::shared_ptr<const http::PreparedAnswer> page;
  };
  std::atomic<std::shared_ptr<const Kept>> kept_;
};

// What the handlers use. The store and the pool are shared with the closes that start-up
// registers, which run after serving has ended.
struct Service {
  std::shared_ptr<store::Store> store;  // the report store, open
  std::shared_ptr<pg::Pool> db;         // the pool that evaluations use, dialled
  PageSet pages;                        // the compiled templates
  StoreWriter writer;                   // where saves run
  ListPageCache listCache;              // the last list page
};

}  // namespace merovane
