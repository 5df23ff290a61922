#pragma once
// The serving phase: open the store file and the connection pool, listen, serve HTTP through
// the route table until the server fails.

#include <functional>
#include <string>

#include "common/error.h"
#include "merovane/run.h"

namespace merovane {

// The resources the serving phase opens and closes. standard() gives the real ones; a test
// may wrap them to watch the order of the calls.
struct ServingSteps {
  std::function<Error(const std::string&)> openStore;
  std::function<void()> closeStore;
  std::function<Error(const std::string&)> dial;
  std::function<void()> closeDb;

  static ServingSteps standard();
};

// Runs the phase with config: returns 3 when the store file cannot be opened, 4 when the pool
// cannot be opened or the database does not answer, 5 when the listening socket cannot be
// opened, 6 when serving fails, 0 if serving ever ends without an error. Failures are logged
// through Log at critical level. The closes of the store and the pool are registered in
// closers, which run them (pool first) when run returns.
int serve(Closers& closers, const ServingSteps& steps = ServingSteps::standard());

}  // namespace merovane
