// Input: a method line, then a request target. Decodes and cleans the path, checks the
// cleaning invariants, and dispatches the request through a seven-route table.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/mux.h"
#include "http/path.h"
#include "http/router.h"

using namespace merovane::http;

namespace {

// The reply text is the route's name followed by each captured variable, so the output shows which
// route matched.
Handler echo(const char* name) {
  return [name](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    std::string out = name;
    for (const auto& [k, v] : r.Vars) out += " " + k + "=" + v;
    w.Write(out);
    co_return;
  };
}

ServeMux& table() {
  // Built on the first call and never deleted, so the same table serves every fuzzer run.
  static ServeMux* mux = [] {
    Router r;
    r.Path("/assets/{file:.+}").Methods({"GET"}).Handle(echo("asset"));
    r.Path("/").Methods({"GET"}).Handle(echo("list"));
    r.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(echo("save"));
    r.Path("/reports/{id:[0-9a-f]+}").Queries("action", "update").Methods({"POST"}).Handle(echo("save"));
    r.Path("/reports").Methods({"GET"}).Handle(echo("edit"));
    r.Path("/reports/{id:[0-9a-f]+}").Queries("action", "edit").Methods({"GET"}).Handle(echo("edit"));
    r.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(echo("show"));
    // The table is fixed and does not depend on the input, so a build error here is a setup
    // failure rather than a finding.
    if (r.Err()) std::abort();
    auto* m = new ServeMux;
    m->Handle("/", r.AsHandler());
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  // With no newline, the whole input is the target and the method is GET.
  std::string method = nl == std::string::npos ? "GET" : input.substr(0, nl);
  std::string target = nl == std::string::npos ? input : input.substr(nl + 1);

  std::string clean = CleanPath(target);
  // Cleaning must give a rooted path, must not change when applied again, and must leave no empty
  // segments.
  if (clean.empty() || clean[0] != '/' || CleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();

  std::string decoded;
  // Escaping and then unescaping must return the target unchanged. This is checked only when
  // unescaping succeeds.
  if (PathUnescape(EscapePath(target), decoded) && decoded != target) std::abort();

  Request r;
  r.Method = method;
  r.Target = target;
  std::size_t q = target.find('?');
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  // With no '?', substr(0, npos) takes the whole target. A path that fails to unescape is not
  // dispatched.
  if (!PathUnescape(target.substr(0, q), r.Path)) return 0;
  ResponseWriter w;
  boost::asio::io_context ioc;
  // run() returns once the spawned coroutine finishes, because nothing else is queued on this
  // io_context.
  boost::asio::co_spawn(ioc, table().Serve(w, r), boost::asio::detached);
  ioc.run();
  // Every dispatch must write a header, whichever route matches or none.
  if (!w.HeaderWritten()) std::abort();
  if (w.Status() == 301 && w.SentHeader().Get("Location").empty()) std::abort();
  // Route variables must not be left on the request that the caller passed to Serve.
  if (!r.Vars.empty()) std::abort();
  return 0;
}
