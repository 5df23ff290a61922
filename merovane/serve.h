#pragma once
// The serving phase: open the store file and the connection pool, listen, serve HTTP through
// the route table until the server fails.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "merovane/init.h"
#include "merovane/run.h"
#include "pg/pool.h"
#include "store/store.h"

namespace merovane {

// The resources the serving phase opens and closes. standard() gives the real ones; a test
// may wrap them to watch the order of the calls.
struct ServingSteps {
  std::function<Error(store::Store&, const std::string&)> openStore;
  std::function<void(store::Store&)> closeStore;
  std::function<Result<std::shared_ptr<pg::Pool>>(const std::string&)> dial;
  std::function<void(std::shared_ptr<pg::Pool>&)> closeDb;

  static ServingSteps standard();
};

// Runs the phase with config: builds the service object (the store, the pool, the pages, the
// store writer, the list page cache), binds the routes to it and serves. Returns 3 when the store file cannot be opened, 4 when the pool
// cannot be opened or the database does not answer, 5 when the listening socket cannot be
// opened, 6 when serving fails, 0 if serving ever ends without an error. Failures are logged
// through Log at critical level. The closes of the store and the pool are registered in
// closers, which run them (pool first) when run returns.
int serve(Closers& closers, const PageSet& pages,
          const ServingSteps& steps = ServingSteps::standard());

}  // namespace merovane
