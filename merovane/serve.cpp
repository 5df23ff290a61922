#include "merovane/serve.h"

#include <sys/resource.h>

#include "http/server.h"
#include "logger/global.h"
#include "merovane/database.h"
#include "merovane/flags.h"
#include "merovane/host_check.h"
#include "merovane/routes.h"
#include "merovane/security_headers.h"
#include "merovane/service.h"

namespace merovane {

namespace {

// Every connection holds a descriptor: take all the system allows this process, so that the
// server's budget of idle and stalled connections is the hard limit, not a lower default.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

ServingSteps ServingSteps::standard() {
  ServingSteps s;
  s.openStore = [](store::Store& st, const std::string& path) { return st.Open(path); };
  // On the way out, the closes' results are not acted on: the process ends either way.
  s.closeStore = [](store::Store& st) { (void)st.Close(); };
  s.dial = [](const std::string& pq) { return merovane::dial(pq); };
  s.closeDb = [](std::shared_ptr<pg::Pool>& db) { merovane::closeDb(db); };
  return s;
}

int serve(Closers& closers, const PageSet& pages, const ServingSteps& steps) {
  using logger::Log;

  // Declared before the server, so that it outlives every request. The closes registered
  // below share the store and the pool, and run once run returns.
  Service svc;
  svc.pages = pages;
  svc.store = std::make_shared<store::Store>();
  if (Error err = steps.openStore(*svc.store, config.StorePath)) {
    Log->Crit("%s", err);
    return 3;
  }
  closers.add([store = svc.store, close = steps.closeStore] { close(*store); });

  auto pool = steps.dial(config.Database.Pq);
  if (pool.err) {
    Log->Crit("%s", pool.err);
    return 4;
  }
  svc.db = pool.value;
  closers.add([db = svc.db, close = steps.closeDb]() mutable { close(db); });

  raiseDescriptorLimit();

  // The server forwards every request to the route table, which is set before serving
  // begins and only read afterwards. Declared before the server, so it outlives it.
  http::Handler routes;
  http::ServerOptions options;
  options.errorLog = [](const std::string& line) { logger::Log->Err("%s", line); };
  options.everyAnswer = everyAnswerHeaders();
  // Before routing, so that no path, method or redirect answers a rebound host name.
  options.admit = admitKnownHosts(
      HostPolicy(config.Listen, machineHostName(), config.AllowedHosts), pages.tplError);
  http::Server server(
      [&routes](http::ResponseWriter& w, http::Request& r) { return routes(w, r); },
      std::move(options));

  if (Error err = server.Listen(config.Listen)) {
    Log->Crit("%s", err);
    return 5;
  }

  Log->Notice("Start serving");

  routes = createRoutes(svc).AsHandler();

  Error err = server.Serve();
  // The network threads have stopped; a save still under way finishes before the server (and
  // the I/O context its caller waits on) goes, and before the store closes.
  svc.writer.finish();
  // Views still waiting for a pool connection, or running a statement, hold handlers on the
  // server's I/O context: the pool fails and cancels them while that context still exists.
  // The registered close then finds the pool closed already.
  svc.db->close();
  if (err) {
    Log->Crit("%s", err);
    return 6;
  }
  return 0;
}

}  // namespace merovane
