// Serves one file at /assets/<name> through the router and the default handler table, the
// service's built-in library files at /assets/npm/... through its own asset handler, and the
// plain 404 for everything else, with the service's Host check in front and its headers on
// every answer. Usage: http_bench_server HOST:PORT FILE
#include <fstream>
#include <iostream>
#include <sstream>

#include "http/router.h"
#include "http/server.h"
#include "merovane/handler.h"
#include "merovane/host_check.h"
#include "merovane/init.h"
#include "merovane/security_headers.h"
#include "rest/handle_wrappers.h"

using namespace merovane::http;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: http_bench_server HOST:PORT FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  std::string name = argv[2];
  name = name.substr(name.find_last_of('/') + 1);

  // Only the asset handler and the error page are used: no store and no pool.
  merovane::Service svc;
  auto pages = merovane::initWebTemplates();
  if (pages.err) {
    std::cerr << pages.err.message() << "\n";
    return 2;
  }
  svc.pages = pages.value;
  Router router;
  router.StrictSlash(true);
  router.Path("/assets/npm/{rest:.+}").Methods({"GET"}).Handle(
      [asset = merovane::rest::Wrap([&svc](merovane::rest::Context ctx) {
         return merovane::handleGetAsset(svc, std::move(ctx));
       })](ResponseWriter& w, Request& r) {
        r.Vars["file"] = "npm/" + r.Vars["rest"];
        return asset(w, r);
      });
  router.Path("/assets/{file:.+}").Methods({"GET"}).Handle(
      [bytes, name](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        if (r.Vars["file"] != name) {
          NotFound(w);
          co_return;
        }
        w.Header().Set("Content-Type", "text/css; charset=utf-8");
        w.Write(bytes);
      });
  ServerOptions options;
  options.everyAnswer = merovane::everyAnswerHeaders();
  options.admit = merovane::admitKnownHosts(
      merovane::HostPolicy(argv[1], merovane::machineHostName(), {}), svc.pages.tplError);
  Server server(router.AsHandler(), std::move(options));
  if (auto err = server.Listen(argv[1])) {
    std::cerr << err.message() << "\n";
    return 5;
  }
  std::cout << "listening on " << server.Port() << std::endl;
  if (auto err = server.Serve()) {
    std::cerr << err.message() << "\n";
    return 6;
  }
  return 0;
}
