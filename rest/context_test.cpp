// Context operations over a real server: each request's handler reports what it read.

#include "rest/context.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing.h"
#include "rest/handle_wrappers.h"
#include "rest/helpers.h"

namespace merovane::rest {
namespace {

using http::testing::Client;
using http::testing::Exchange;
using http::testing::TestServer;

// Sends one raw GET with a Host header and folds the answer into "status body", so each expected
// string checks both at once; "no answer" stands for a failed exchange.
std::string get(std::uint16_t port, const std::string& target) {
  auto res = Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

TEST(Context, UrlVar) {
  http::Router r;
  r.Path("/q").Handle(Wrap([](Context ctx) -> boost::asio::awaitable<void> {
    // Each bracket shows one lookup: "a b" matches the key written "a+b" once the plus decodes to
    // a space, "a" and "b" catch pairs split by a semicolon, and the last bracket runs the
    // bare-request helper on the same request to check it agrees with UrlVar.
    std::string out = "[" + ctx.UrlVar("action") + "][" + ctx.UrlVar("a b") + "][" + ctx.UrlVar("a") + "][" +
                      ctx.UrlVar("b") + "][" + GetUrlVar(ctx.Request, "action") + "]";
    // Every value of the key follows in query order, so "()" marks a present key with an empty
    // value (both "action=" and a bare "action") and no parentheses mark an absent key.
    for (const auto& v : ctx.UrlVars("action")) out += "(" + v + ")";
    ctx.Writer.Write(out);
    co_return;
  }));
  TestServer server(r.AsHandler());
  // A single malformed escape such as %zz anywhere in the query empties every lookup, UrlVars
  // included, even for a well-formed "action=edit". With a repeated key UrlVar returns the first
  // value. An escaped %2B stays a plus while a bare plus becomes a space, giving "+ ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/q?action=edit", "200 [edit][][][][edit](edit)"},
      {"/q?action=edit&x=%zz", "200 [][][][][]"},
      {"/q?action=", "200 [][][][][]()"},
      {"/q?action", "200 [][][][][]()"},
      {"/q", "200 [][][][][]"},
      {"/q?action=edit&action=x", "200 [edit][][][][edit](edit)(x)"},
      {"/q?action=x&action=edit", "200 [x][][][][x](x)(edit)"},
      {"/q?a+b=c%20d", "200 [][c d][][][]"},
      {"/q?a=1;b=2", "200 [][][1][2][]"},
      {"/q?a=%2B+", "200 [][][+ ][][]"},
  };
  // The target is streamed into the failure message so a mismatch names the request that caused
  // it.
  for (const auto& [target, expected] : cases) EXPECT_EQ(get(server.Port(), target), expected) << target;
}

TEST(Context, MuxVars) {
  http::Router r;
  // The pattern admits only lowercase hex for id; "file" is not a variable of this route, so
  // MuxStringVar returns an empty string for it.
  r.Path("/s/{id:[0-9a-f]+}").Handle(Wrap([](Context ctx) -> boost::asio::awaitable<void> {
    ctx.Writer.Write("[" + ctx.MuxStringVar("id") + "][" + ctx.MuxStringVar("file") + "]");
    co_return;
  }));
  // Letters are allowed in the pattern so that "/n/abc" reaches the handler and fails in
  // conversion instead of getting a 404.
  r.Path("/n/{n:-?[0-9a-z]+}").Handle(Wrap([](Context ctx) -> boost::asio::awaitable<void> {
    std::int64_t a = ctx.MuxInt64Var("n");
    // MuxIntVar accepts 3000000000, since only MuxInt32Var is logged for "/n/3000000000" below.
    std::int64_t b = ctx.MuxIntVar("n");
    std::int32_t c = ctx.MuxInt32Var("n");
    ctx.Writer.Write(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    co_return;
  }));
  // Digits only: 9223372036854775807 is the largest int64 and converts, while one more overflows.
  r.Path("/m/{n:[0-9]+}").Handle(Wrap([](Context ctx) -> boost::asio::awaitable<void> {
    ctx.Writer.Write(std::to_string(ctx.MuxInt64Var("n")));
    co_return;
  }));
  std::vector<std::string> logged;
  std::mutex mu;
  http::ServerOptions options;
  // Collects the server's error lines; the mutex guards the vector between the server's calls and
  // the test thread's read at the end.
  options.errorLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(line);
  };
  TestServer server(r.AsHandler(), options);
  EXPECT_EQ(get(server.Port(), "/s/ab12"), "200 [ab12][]");
  EXPECT_EQ(get(server.Port(), "/n/-42"), "200 -42 -42 -42");
  EXPECT_EQ(get(server.Port(), "/m/9223372036854775807"), "200 9223372036854775807");

  // A variable that does not convert aborts the handler: the connection closes unanswered.
  for (const char* target : {"/n/abc", "/m/9223372036854775808", "/n/3000000000"}) {
    Client c(server.Port());
    ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string rest;
    // Closed reports the connection ending and fills rest with whatever arrived first; an empty
    // rest means not even a status line was sent.
    EXPECT_TRUE(c.Closed(&rest)) << target;
    EXPECT_EQ(rest, "") << target;
  }
  std::lock_guard<std::mutex> lock(mu);
  // One line per failing target, in request order. For "/n/abc" the first conversion in the
  // handler, MuxInt64Var, aborts it before MuxIntVar runs, so that call is the one named.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("Context.MuxInt64Var(): "), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("Context.MuxInt64Var(): "), std::string::npos) << logged[1];
  EXPECT_NE(logged[2].find("Context.MuxInt32Var(): "), std::string::npos) << logged[2];
}

TEST(Context, UnmarshalUrlVars) {
  http::Router r;
  r.Path("/u").Handle(Wrap([](Context ctx) -> boost::asio::awaitable<void> {
    std::string name = "unset";
    std::int64_t limit = -1;
    std::int32_t page = -1;
    bool flag = false;
    double ratio = 0;
    // Each pair binds a query name to a typed destination; a parameter absent from the query
    // leaves its variable at the preset value, as the bare "/u" case shows.
    Error err = ctx.UnmarshalUrlVars({{"name", &name}, {"limit", &limit}, {"page", &page}, {"flag", &flag},
                                      {"ratio", &ratio}});
    // A failure is written as the body with status 200, so the cases compare error messages
    // directly.
    ctx.Writer.Write(err ? err.message()
                         : name + " " + std::to_string(limit) + " " + std::to_string(page) + " " +
                               (flag ? "true" : "false") + " " + std::to_string(ratio));
    co_return;
  }));
  TestServer server(r.AsHandler());
  // The unknown "other" is ignored, "a+b" decodes to "a b", and std::to_string prints the double
  // with six decimals.
  EXPECT_EQ(get(server.Port(), "/u?name=a+b&limit=7&page=2&flag=true&ratio=0.5&other=x"),
            "200 a b 7 2 true 0.500000");
  EXPECT_EQ(get(server.Port(), "/u"), "200 unset -1 -1 false 0.000000");
  EXPECT_EQ(get(server.Port(), "/u?limit=x"), "200 Parameter 'limit': Invalid value");
  // 99999999999 does not fit in the int32 page, so the value is rejected.
  EXPECT_EQ(get(server.Port(), "/u?page=99999999999"), "200 Parameter 'page': Invalid value");
  EXPECT_EQ(get(server.Port(), "/u?flag=maybe"), "200 Parameter 'flag': Invalid value");
  // A malformed escape in an unrelated pair fails the whole call, whereas UrlVar just returns
  // empty in that case.
  EXPECT_EQ(get(server.Port(), "/u?name=a&x=%zz"), "200 Could not parse query string");
}

}  // namespace
}  // namespace merovane::rest
