// The route table of the service, registered with handlers of this test that echo what they
// received, exercised over loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.h"
#include "http/testing.h"
#include "rest/context.h"
#include "rest/handle_wrappers.h"

namespace merovane::rest {
namespace {

using http::testing::Client;
using http::testing::Exchange;
using http::testing::TestServer;

// Each handler answers "name|id|file|action" from the Context operations.
HTTPHandler echo(std::string name) {
  // name is captured by value because the returned handler outlives echo's argument; a field the
  // route lacks shows as empty, as in "list|||".
  return [name](Context ctx) -> boost::asio::awaitable<void> {
    ctx.Writer.Write(name + "|" + ctx.MuxStringVar("id") + "|" + ctx.MuxStringVar("file") + "|" +
                     ctx.UrlVar("action"));
    co_return;
  };
}

// Two registrations use the handler name save and two use edit, so a body shows which name
// answered but not which registration matched.
http::Router sevenRoutes() {
  http::Router r;
  // With strict slash a path with a trailing slash answers with a 301 to the path without it, as
  // the strict-slash cases below expect.
  r.StrictSlash(true);
  r.Path("/assets/{file:.+}").Methods({"GET"}).Handle(Wrap(echo("asset")));
  r.Path("/").Methods({"GET"}).Handle(Wrap(echo("list")));
  r.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(Wrap(echo("save")));
  r.Path("/reports/{id:[0-9a-f]+}").Queries("action", "update").Methods({"POST"}).Handle(Wrap(echo("save")));
  r.Path("/reports").Methods({"GET"}).Handle(Wrap(echo("edit")));
  r.Path("/reports/{id:[0-9a-f]+}").Queries("action", "edit").Methods({"GET"}).Handle(Wrap(echo("edit")));
  r.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(Wrap(echo("show")));
  return r;
}

// One request and the whole expected answer; status, both headers and body are compared exactly.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string location;     // expected Location, "" for none
  std::string contentType;  // expected Content-Type, "" for none
  std::string body;
};

const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
const std::string k404 = "404 page not found\n";

// The HTML body expected with a 301 for GET; POST and CONNECT redirects have no body and no
// Content-Type.
std::string note(const std::string& location) { return "<a href=\"" + location + "\">Moved Permanently</a>.\n"; }

TEST(RouteTable, EdgeCases) {
  http::Router router = sevenRoutes();
  // Err reports a failed registration, for example a bad pattern, and is checked before any
  // request is served.
  ASSERT_TRUE(router.Err().ok()) << router.Err().message();
  TestServer server(router.AsHandler());

  // The query match is case sensitive ("Edit" falls to show) and uses the first of repeated values
  // ("x&action=edit" shows). Path escapes decode before matching: %61%62 becomes id "ab" and ..%5C
  // gives a backslash in file, but a%2Fb matches no route. GET "/reports?action=insert" reaches
  // the GET edit route because the insert route is POST only.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "", kText, "list|||"},
      {"GET", "/reports", 200, "", kText, "edit|||"},
      {"GET", "/reports/ab12", 200, "", kText, "show|ab12||"},
      {"GET", "/reports/ab12?action=edit", 200, "", kText, "edit|ab12||edit"},
      {"GET", "/reports/ab12?action=Edit", 200, "", kText, "show|ab12||Edit"},
      {"GET", "/reports/ab12?action=edit&action=x", 200, "", kText, "edit|ab12||edit"},
      {"GET", "/reports/ab12?action=x&action=edit", 200, "", kText, "show|ab12||x"},
      {"GET", "/reports/ab12?action=edit;x=1", 200, "", kText, "edit|ab12||edit"},
      // The router skips the malformed pair; UrlVar gives up on the whole query.
      {"GET", "/reports/ab12?action=edit&x=%zz", 200, "", kText, "edit|ab12||"},
      {"GET", "/reports?action=insert", 200, "", kText, "edit|||insert"},
      {"POST", "/reports?action=insert", 200, "", kText, "save|||insert"},
      {"POST", "/reports/ab12?action=update", 200, "", kText, "save|ab12||update"},
      {"GET", "/reports/%61%62", 200, "", kText, "show|ab||"},
      {"GET", "/assets/a/b.css", 200, "", kText, "asset||a/b.css|"},
      {"GET", "/assets/..%5Cerror.html", 200, "", kText, "asset||..\\error.html|"},
      // Strict slash.
      {"GET", "/reports/", 301, "/reports", kHtml, note("/reports")},
      {"GET", "/reports/00ff/", 301, "/reports/00ff", kHtml, note("/reports/00ff")},
      {"GET", "/reports/?x=1", 301, "/reports?x=1", kHtml, note("/reports?x=1")},
      {"GET", "/reports/ab12/?action=edit", 301, "/reports/ab12?action=edit", kHtml,
       note("/reports/ab12?action=edit")},
      {"POST", "/reports/?action=insert", 301, "/reports?action=insert", "", ""},
      // Path cleaning by the default handler table.
      {"GET", "//reports", 301, "/reports", kHtml, note("/reports")},
      {"GET", "/x/../reports", 301, "/reports", kHtml, note("/reports")},
      {"GET", "/%2e%2e/reports?a=b", 301, "/reports?a=b", kHtml, note("/reports?a=b")},
      {"POST", "/./reports?action=insert", 301, "/reports?action=insert", "", ""},
      // Nothing matches: the plain 404, also for a wrong method or a missing query value.
      {"GET", "/reports/00FF", 404, "", kText, k404},
      {"GET", "/assets/", 404, "", kText, k404},
      {"GET", "/reports/a%2Fb", 404, "", kText, k404},
      {"GET", "/nowhere", 404, "", kText, k404},
      {"POST", "/reports", 404, "", kText, k404},
      {"POST", "/reports?action=update", 404, "", kText, k404},
      {"POST", "/reports?action=Insert", 404, "", kText, k404},
      {"POST", "/reports/ab12?action=edit", 404, "", kText, k404},
      {"PUT", "/reports/ab12", 404, "", kText, k404},
      {"DELETE", "/reports/ab12", 404, "", kText, k404},
      {"HEAD", "/", 404, "", kText, ""},
      // The target "*".
      {"OPTIONS", "*", 400, "", "", ""},
      // CONNECT skips the default table's cleaning; the router redirects without a body.
      {"CONNECT", "/a//b?q=1", 301, "/a/b?q=1", "", ""},
  };
  // SCOPED_TRACE tags every failure inside the loop with the method and target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n";
    // GET and HEAD go out without a Content-Length header; every other method sends an explicit
    // zero-length body.
    if (c.method == "GET" || c.method == "HEAD") raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\n\r\n";
    // HEAD is flagged to Exchange because its response has headers but no body to read; that is
    // why the HEAD case expects an empty body next to a text Content-Type.
    auto res = Exchange(server.Port(), raw, c.method == "HEAD");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Get("Location"), c.location);
    EXPECT_EQ(res->headers.Get("Content-Type"), c.contentType);
    EXPECT_EQ(res->body, c.body);
    // Every 404 must also carry the nosniff header.
    if (c.status == 404) {
      EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The trailing slash makes the router answer 301 before any handler runs, so the form body is
// never read and calls stays 0.
TEST(RouteTable, RedirectedPostIsNotHandled) {
  int calls = 0;
  http::Router r;
  r.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(
      Wrap([&calls](Context ctx) -> boost::asio::awaitable<void> {
        ++calls;
        ctx.Writer.Write("saved");
        co_return;
      }));
  TestServer server(r.AsHandler());
  auto res = Exchange(server.Port(),
                      "POST /reports/?action=insert HTTP/1.1\r\nHost: t\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nname=x");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(calls, 0);
}

// Dispatches the request without a server so the same Request object can be checked after the
// handler returns.
TEST(RouteTable, VariablesAreDiscardedAfterTheHandler) {
  http::Request* seen = nullptr;
  bool hadVar = false;
  http::Router r;
  r.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(
      Wrap([&](Context ctx) -> boost::asio::awaitable<void> {
        // Storing the address shows Context refers to the request passed in, not to a copy.
        seen = &ctx.Request;
        hadVar = !ctx.Request.Vars.empty();
        ctx.Writer.Write("x");
        co_return;
      }));
  // Serve the router directly to look at the request after dispatch.
  http::Request req;
  req.Method = "GET";
  req.Target = "/reports/ab";
  req.Path = "/reports/ab";
  http::ResponseWriter w;
  boost::asio::io_context ioc;
  // run returns once the detached coroutine finishes, so the handler has completed before the
  // checks below.
  boost::asio::co_spawn(ioc, r.Serve(w, req), boost::asio::detached);
  ioc.run();
  EXPECT_EQ(seen, &req);
  EXPECT_TRUE(hadVar);
  // Vars held the id while the handler ran (hadVar) and are empty again after dispatch.
  EXPECT_TRUE(req.Vars.empty());
  EXPECT_EQ(w.Body(), "x");
}

}  // namespace
}  // namespace merovane::rest
