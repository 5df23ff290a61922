#include "merovane/serve.h"

#include "http/server.h"
#include "logger/global.h"
#include "merovane/database.h"
#include "merovane/flags.h"
#include "merovane/routes.h"
#include "store/store.h"

namespace merovane {

ServingSteps ServingSteps::standard() {
  ServingSteps s;
  s.openStore = [](const std::string& path) { return store::Open(path); };
  s.closeStore = [] { store::Close(); };
  s.dial = [](const std::string& pq) { return merovane::dial(pq); };
  s.closeDb = [] { merovane::closeDb(); };
  return s;
}

int serve(Closers& closers, const ServingSteps& steps) {
  using logger::Log;

  if (Error err = steps.openStore(config.StorePath)) {
    Log->Crit("%s", err);
    return 3;
  }
  closers.add(steps.closeStore);

  if (Error err = steps.dial(config.Database.Pq)) {
    Log->Crit("%s", err);
    return 4;
  }
  closers.add(steps.closeDb);

  // The server forwards every request to the route table, which is set before serving
  // begins and only read afterwards. Declared before the server, so it outlives it.
  http::Handler routes;
  http::ServerOptions options;
  options.errorLog = [](const std::string& line) { logger::Log->Err("%s", line); };
  http::Server server(
      [&routes](http::ResponseWriter& w, http::Request& r) { return routes(w, r); },
      std::move(options));

  if (Error err = server.Listen(config.Listen)) {
    Log->Crit("%s", err);
    return 5;
  }

  Log->Notice("Start serving");

  routes = createRoutes().AsHandler();

  if (Error err = server.Serve()) {
    Log->Crit("%s", err);
    return 6;
  }
  return 0;
}

}  // namespace merovane
