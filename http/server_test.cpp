// The server over loopback with raw sockets: connection handling, framing, limits, refusal of
// malformed and smuggling-shaped requests, and form values.

#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>

#include "http/testing.h"

namespace merovane::http {
namespace {

using testing::Client;
using testing::Exchange;
using testing::TestServer;

// Answers "METHOD PATH?QUERY body-size" as plain text.
Handler echoHandler() {
  return [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(r.Method + " " + r.Path + "?" + r.RawQuery + " " + std::to_string(r.Body.size()));
    co_return;
  };
}

// Answers the form values of a, b and c, each in brackets.
Handler formHandler() {
  return [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    w.Write("[" + r.FormValue("a") + "][" + r.FormValue("b") + "][" + r.FormValue("c") + "]");
    co_return;
  };
}

TEST(Server, KeepAliveAsTheClientAsks) {
  TestServer server(echoHandler());
  struct Case {
    std::string request;
    std::string connectionHeader;  // expected Connection header of the answer
    bool staysOpen;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /a HTTP/1.0\r\n\r\n", "close", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->version, "HTTP/1.1");
    EXPECT_EQ(res->body, "GET /a? 0");
    EXPECT_EQ(res->headers.Get("Connection"), c.connectionHeader);
    if (c.staysOpen) {
      ASSERT_TRUE(client.Send(c.request));
      auto again = client.Read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "GET /a? 0");
    } else {
      EXPECT_TRUE(client.Closed());
    }
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(echoHandler());
  Client client(server.Port());
  ASSERT_TRUE(client.Send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2?q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* expected : {"GET /1? 0", "POST /2?q 3", "GET /3? 0"}) {
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, expected);
  }
}

// Each request of a connection sees its own header fields alone, in the order sent: none of
// an earlier request's remain, however many it had, and none are lost.
TEST(Server, EachRequestOfAConnectionHasItsOwnFields) {
  TestServer server([](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    std::string fields;
    for (const auto& [name, value] : r.Headers.Fields()) fields += name + "=" + value + ";";
    w.Write(fields);
    co_return;
  });
  std::string many = "GET /many HTTP/1.1\r\nHost: x\r\n";
  std::string manyFields = "Host=x;";
  for (int i = 0; i < 40; ++i) {
    many += "X-" + std::to_string(i) + ": " + std::string(20, static_cast<char>('a' + i % 26)) + "\r\n";
    manyFields += "X-" + std::to_string(i) + "=" + std::string(20, static_cast<char>('a' + i % 26)) + ";";
  }
  many += "\r\n";
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET /1 HTTP/1.1\r\nHost: x\r\nX-Only-First: long enough to leave the inline room\r\n"
                          "X-Also-First: 1\r\n\r\n"
                          "GET /2 HTTP/1.1\r\nHost: y\r\n\r\n" +
                          many + "GET /4 HTTP/1.1\r\nHost: z\r\nX-Last: 4\r\n\r\n"));
  for (const std::string& expected :
       {std::string("Host=x;X-Only-First=long enough to leave the inline room;X-Also-First=1;"),
        std::string("Host=y;"), manyFields, std::string("Host=z;X-Last=4;")}) {
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, expected);
  }
}

TEST(Server, HandlersThatSuspendKeepTheOrder) {
  // Handlers that wait for work on another executor, as writes to the store do.
  boost::asio::thread_pool writer(1);
  TestServer server([&writer](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    co_await boost::asio::post(writer, boost::asio::use_awaitable);
    w.Write(r.Path);
  });
  Client client(server.Port());
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < 20; ++i) {
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "/" + std::to_string(i));
  }
  writer.join();
}

TEST(Server, ChunkedRequestBody) {
  TestServer server([](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    w.Write(r.Body);
    co_return;
  });
  Client client(server.Port());
  ASSERT_TRUE(client.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nname\r\n3;ext=1\r\n=ab\r\n0\r\nTrailer: t\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n"));
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "name=ab");
  res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "0123456789");
}

TEST(Server, ExpectContinue) {
  TestServer server(echoHandler());
  Client client(server.Port());
  ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("hello"));
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /up? 5");

  auto refused = Exchange(server.Port(), "POST / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\nx");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 417);
}

TEST(Server, DateHeaderAndDefaults) {
  TestServer server([](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Path == "/html") w.Write("<!DOCTYPE html>\n<html><body>hi</body></html>");
    if (r.Path == "/bin") w.Write(std::string("\x00\x01\x02", 3));
    if (r.Path == "/typed") {
      w.Header().Set("Content-Type", "text/css; charset=utf-8");
      w.Write("body{}");
    }
    co_return;
  });
  struct Case {
    std::string path;
    std::string contentType;
    std::string length;
  };
  for (const Case& c : std::vector<Case>{{"/html", "text/html; charset=utf-8", "44"},
                                         {"/bin", "application/octet-stream", "3"},
                                         {"/typed", "text/css; charset=utf-8", "6"},
                                         {"/empty", "", "0"}}) {
    SCOPED_TRACE(c.path);
    auto res = Exchange(server.Port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("Content-Type"), c.contentType);
    EXPECT_EQ(res->headers.Get("Content-Length"), c.length);
    EXPECT_TRUE(std::regex_match(res->headers.Get("Date"),
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << res->headers.Get("Date");
  }
}

TEST(Server, HeadAnswersCarryNoBody) {
  TestServer server([](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    w.Write("twelve bytes");
    co_return;
  });
  Client client(server.Port());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.Read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.Get("Content-Length"), "12");
  auto get = client.Read();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, "twelve bytes");
}

// A body written with WriteStatic goes out from where it is; mixed with copied writes, the
// body is still everything written, in order.
TEST(Server, StaticBodiesAndCopiesMix) {
  static const std::string kLarge(300'000, 's');  // many socket writes
  struct Case {
    std::string path;
    std::vector<std::pair<bool, std::string_view>> writes;  // static?, bytes
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/static", {{true, "static bytes"}}, "static bytes"},
      {"/large", {{true, kLarge}}, kLarge},
      {"/copy-then-static", {{false, "a"}, {true, "b"}}, "ab"},
      {"/static-then-copy", {{true, "a"}, {false, "b"}, {true, "c"}}, "abc"},
      {"/empty-static", {{true, std::string_view()}}, ""},
  };
  TestServer server([&cases](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    for (const auto& c : cases) {
      if (c.path != r.Path) continue;
      for (const auto& [isStatic, bytes] : c.writes) {
        if (isStatic) {
          w.WriteStatic(bytes);
        } else {
          w.Write(bytes);
        }
      }
    }
    co_return;
  });
  Client client(server.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.Send("HEAD " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + c.path +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = client.Read(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(c.body.size()));
    auto get = client.Read();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, c.body);
  }
}

// A body written with WriteShared is sent from the shared text, which the response keeps
// alive after the handler has let go of it: the text here is large enough to be handed back
// to the system when freed, so a response that only pointed at it would send garbage or
// crash. Written after other bytes, it is copied like any write.
TEST(Server, SharedBodiesOutliveTheirHandler) {
  const std::string large(400'000, 'p');
  TestServer server([&large](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    auto page = std::make_shared<const std::string>(large);
    if (r.Path == "/after-copy") w.Write("a");
    w.WriteShared(std::move(page));
    if (r.Path == "/then-copy") w.Write("z");
    co_return;
  });
  Client client(server.Port());
  for (const std::string path : {"/alone", "/after-copy", "/then-copy"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto get = client.Read();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    const std::string expected =
        (path == "/after-copy" ? "a" : "") + large + (path == "/then-copy" ? "z" : "");
    EXPECT_EQ(get->body.size(), expected.size());
    EXPECT_TRUE(get->body == expected);
  }
}

TEST(Server, OversizedHeaderIsRefused) {
  TestServer server(echoHandler());
  Client client(server.Port());
  std::string big(std::size_t{1} << 20, 'a');
  client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 431);
  EXPECT_TRUE(client.Closed());

  // One long field under the limit is fine.
  auto single = Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'c') + "\r\n\r\n");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->status, 200);

  // Many fields just below the limit are fine.
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(40000, 'b') + "\r\n";
  auto ok = Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
}

struct BadCase {
  std::string name;
  std::string request;
  int status;
};

TEST(Server, MalformedAndSmugglingShapedRequests) {
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    ++handled;
    w.Write("handled " + r.Path);
    co_return;
  });
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::vector<BadCase> cases = {
      {"conflicting lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"duplicate lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"length list", post + "Content-Length: 3, 3\r\n\r\nabc", 400},
      {"signed length", post + "Content-Length: +3\r\n\r\nabc", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"text length", post + "Content-Length: abc\r\n\r\n", 400},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"chunked not last, two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding alone", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"unsupported coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"unsupported codings before chunked", post + "Transfer-Encoding: gzip, br, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice after a coding", post + "Transfer-Encoding: gzip, chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice among codings", post + "Transfer-Encoding: gzip, chunked, br, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice, two fields", post + "Transfer-Encoding: gzip, chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"huge chunk size", post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk without line end", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"space in field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n", 400},
      {"malformed path escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET reports HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"malformed version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    // A well-formed request right behind the bad one must never be answered.
    ASSERT_TRUE(client.Send(c.request + "GET /follow HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Get("Connection"), "close");
    std::string rest;
    EXPECT_TRUE(client.Closed(&rest));
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, EveryAnswerCarriesTheHeadersOfTheOptionOnce) {
  ServerOptions options;
  options.everyAnswer = {{"X-Content-Type-Options", "nosniff"}, {"X-Every", "1"}};
  TestServer server(
      [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        if (r.Path == "/missing") {
          NotFound(w);  // sets X-Content-Type-Options itself
        } else if (r.Path == "/own") {
          w.Header().Set("x-every", "handler's");
          w.Write("own");
        } else if (r.Path == "/error") {
          w.WriteHeader(500);
        } else {
          w.Write("plain");
        }
        co_return;
      },
      options);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string every;  // the value of X-Every
  };
  const std::vector<Case> cases = {
      {"handler", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", 200, "1"},
      {"head", "HEAD /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "1"},
      {"handler's own value", "GET /own HTTP/1.1\r\nHost: x\r\n\r\n", 200, "handler's"},
      {"plain 404", "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "1"},
      {"status without body", "GET /error HTTP/1.1\r\nHost: x\r\n\r\n", 500, "1"},
      {"path cleaning", "GET /a/../page HTTP/1.1\r\nHost: x\r\n\r\n", 301, "1"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "1"},
      {"malformed", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "1"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(std::size_t{1} << 20, 'a') +
                               "\r\n\r\n", 431, "1"},
      {"version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "1"},
      {"coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.Read(c.name == "head");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(res->headers.Values("X-Every"), std::vector<std::string>{c.every});
  }
}

TEST(Server, AdmitRunsBeforeTheHandlerTableOnEveryRequest) {
  std::atomic<int> handled{0};
  std::atomic<int> judged{0};
  ServerOptions options;
  options.admit = [&judged](ResponseWriter& w, Request& r) {
    ++judged;
    if (r.Headers.Get("X-Let-In") == "yes") return true;
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("refused " + r.Method + " " + r.Target);
    return false;
  };
  TestServer server(
      [&handled](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        ++handled;
        w.Write("handled " + r.Path);
        co_return;
      },
      options);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string in = "X-Let-In: yes\r\n";
  const std::vector<Case> cases = {
      {"page", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", 403, "refused GET /page"},
      {"post", "POST /p?q HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na", 403, "refused POST /p?q"},
      {"unclean path", "GET //page HTTP/1.1\r\nHost: x\r\n\r\n", 403, "refused GET //page"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 403, "refused OPTIONS *"},
      {"connect", "CONNECT a:1 HTTP/1.1\r\nHost: x\r\n\r\n", 403, "refused CONNECT a:1"},
      {"http/1.0", "GET /old HTTP/1.0\r\n\r\n", 403, "refused GET /old"},
      {"admitted page", "GET /page HTTP/1.1\r\nHost: x\r\n" + in + "\r\n", 200, "handled /page"},
      {"admitted unclean path", "GET //page HTTP/1.1\r\nHost: x\r\n" + in + "\r\n", 301, ""},
      {"admitted asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + in + "\r\n", 400, ""},
  };
  int admittedToTheHandler = 0, followers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    // A refusal leaves the connection open for the next request, as any answer does.
    ASSERT_TRUE(client.Send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\n" + in + "\r\n"));
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.status == 200) ++admittedToTheHandler;
    if (c.name == "http/1.0" || c.name == "admitted asterisk") continue;  // closed after the answer
    auto next = client.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "handled /next");
    ++followers;
  }
  EXPECT_EQ(judged.load(), static_cast<int>(cases.size()) + followers);
  EXPECT_EQ(handled.load(), admittedToTheHandler + followers);
}

TEST(Server, HandlerFailureClosesTheConnection) {
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions options;
  options.errorLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(line);
  };
  TestServer server(
      [](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
        w.Write("partial");
        throw std::runtime_error("boom");
        co_return;
      },
      options);
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(client.Closed(&rest));
  EXPECT_EQ(rest, "");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

std::string formPost(const std::string& target, const std::string& contentType, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Server, FormValues) {
  TestServer server(formHandler());
  const std::string url = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string name;
    std::string request;
    std::string expected;
  };
  const std::string parts =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nline 1\r\nline 2 \r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"c\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile content\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n%41+\r\n"
      "--XyZ--\r\n";
  const std::vector<Case> cases = {
      {"body before query", formPost("/?a=q&c=3", url, "a=1&b=2"), "[1][2][3]"},
      {"first value wins", formPost("/?a=3", url, "a=1&a=2"), "[1][][]"},
      {"escapes and plus", formPost("/", url, "a=x+y%2Bz&b=%0D%0Aend%20"), "[x y+z][\r\nend ][]"},
      {"malformed pair skipped", formPost("/?a=q", url, "a=%zz&b=2;c=3"), "[q][2][3]"},
      {"type with parameter", formPost("/", url + "; charset=utf-8", "a=1"), "[1][][]"},
      {"query only without a form type", formPost("/?b=q", "text/plain", "a=1"), "[][q][]"},
      {"multipart, file fields ignored", formPost("/?c=q", multipart, parts), "[line 1\r\nline 2 ][%41+][q]"},
      {"malformed multipart yields query only", formPost("/?a=q", multipart, "--XyZ\r\nnot a header\r\n\r\nx"),
       "[q][][]"},
      {"GET body is not read", "GET /?b=2 HTTP/1.1\r\nHost: x\r\nContent-Type: " + url +
                                   "\r\nContent-Length: 3\r\n\r\na=1",
       "[][2][]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Exchange(server.Port(), c.request);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.expected);
  }
}

TEST(Server, OversizedFormBodyYieldsNoBodyValues) {
  TestServer server(formHandler());
  const std::string url = "application/x-www-form-urlencoded";
  Client client(server.Port());
  // Exactly the limit is read...
  std::string atLimit = "b=2&a=" + std::string(kMaxFormBodyBytes - 6, 'x');
  ASSERT_TRUE(client.Send(formPost("/?c=3", url, atLimit)));
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "[" + std::string(kMaxFormBodyBytes - 6, 'x') + "][2][3]");
  // ...one byte more is not, and the connection goes on serving.
  ASSERT_TRUE(client.Send(formPost("/?a=q&c=3", url, "b=2&a=" + std::string(kMaxFormBodyBytes - 5, 'x'))));
  res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "[q][][3]");
  // A long chunked body too.
  std::string chunked = "POST /?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: " + url +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 11; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(client.Send(chunked));
  res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "[q][][]");
  ASSERT_TRUE(client.Send("GET /?b=after HTTP/1.1\r\nHost: x\r\n\r\n"));
  res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "[][after][]");
}

TEST(Server, ListenErrors) {
  Server first([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  ASSERT_TRUE(first.ListenOnFreePortForTest("127.0.0.1").ok());
  std::string busy = "127.0.0.1:" + std::to_string(first.Port());
  Server second([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  Error err = second.Listen(busy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("listen tcp " + busy + ": ", 0), 0u) << err.message();

  for (const char* bad : {"no-port", "127.0.0.1:notaport", "256.1.1.1:80", "127.0.0.1:99999", "127.0.0.1:0",
                          "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:http", "127.0.0.1:+80", "127.0.0.1:065536"}) {
    Server s([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
    Error badErr = s.Listen(bad);
    ASSERT_TRUE(badErr) << bad;
    EXPECT_EQ(badErr.message().rfind("listen tcp " + std::string(bad) + ": ", 0), 0u) << badErr.message();
  }
  Server local([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_TRUE(local.ListenOnFreePortForTest("localhost").ok());
  EXPECT_NE(local.Port(), 0);
}

TEST(Server, ListenErrorKinds) {
  Server first([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  ASSERT_TRUE(first.ListenOnFreePortForTest("127.0.0.1").ok());
  Server second([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  const Error held = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_TRUE(held.Is(ErrorKind::kBusy)) << held.message();

  for (const char* bad : {"no-port", "127.0.0.1:notaport", "127.0.0.1:99999", "127.0.0.1:0", "127.0.0.1:",
                          "127.0.0.1:-1", "127.0.0.1:065536"}) {
    Server s([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
    const Error err = s.Listen(bad);
    EXPECT_TRUE(err.Is(ErrorKind::kInvalidArgument)) << bad << ": " << err.message();
  }
  Server unopened([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
  const Error early = unopened.Serve();
  EXPECT_TRUE(early.Is(ErrorKind::kInvalidArgument)) << early.message();
}

ServerOptions twoThreads() {
  ServerOptions options;
  options.threads = 2;
  return options;
}

TEST(Server, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open pipes for their own checks and report false faults when the
  // process has no descriptor left; the plain build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TestServer server(echoHandler(), twoThreads());
  // Let the process open only a few more descriptors: enough for one client and its accepted
  // socket, and for the second client, but not for the server's side of the second.
  std::optional<testing::Response> first, second;
  {
    testing::DescriptorSqueeze squeeze(3);
    ASSERT_TRUE(squeeze.ok());
    auto a = std::make_unique<Client>(server.Port());
    ASSERT_TRUE(a->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    first = a->Read();
    Client b(server.Port());  // connected by the kernel, not yet accepted: no descriptor left
    ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Give the server time to meet the exhausted table (no assertion depends on it), then
    // free the client's descriptor and, once the server sees the end, its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.reset();
    second = b.Read();
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "GET /a? 0");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "GET /b? 0");
}

TEST(Server, StopEndsServeWithoutError) {
  Server server(echoHandler(), twoThreads());
  ASSERT_TRUE(server.ListenOnFreePortForTest("127.0.0.1").ok());
  Error result(std::string("not returned"));
  std::thread t([&] { result = server.Serve(); });
  auto res = Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res.has_value());
  server.Stop();
  t.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

// A scan of the connection list can hold the last reference to a connection whose coroutine
// ended on another thread meanwhile. Letting go of it destroys the connection, which leaves
// the list under the list's lock: the scan must give that lock back first. The hook holds a
// sweep at that point until the connection's coroutine has ended. Were the scan to let go
// under the lock, its thread would wait for itself and take the server down with it; the
// watchdog then ends the test with a message rather than letting it hang.
TEST(Server, ScanOutlivingAConnectionLetsGoAfterTheLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, holding = false, released = false, done = false;
  int heldAfter = 0;                       // connections held by later scans
  const char* waitingFor = "the start";   // for the watchdog's message

  ServerOptions options;
  options.threads = 2;  // one for the held scan, one for the connection's coroutine
  Server server(echoHandler(), options);
  server.SetConnectionHeldHookForTest([&](const std::function<bool()>& onlyReference) {
    std::unique_lock l(mu);
    if (!armed) {
      if (released) ++heldAfter;
      cv.notify_all();
      return;
    }
    armed = false;
    holding = true;
    cv.notify_all();
    l.unlock();
    // The test closes the client now; the connection's coroutine ends on the other thread.
    while (!onlyReference()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.lock();
    released = true;
    cv.notify_all();
  });
  ASSERT_TRUE(server.ListenOnFreePortForTest("127.0.0.1").ok());
  std::thread serving([&] { (void)server.Serve(); });

  std::thread watchdog([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return done; })) {
      std::fprintf(stderr,
                   "ScanOutlivingAConnectionLetsGoAfterTheLock: no progress while waiting for %s: the "
                   "scan that let go of the last reference deadlocked on the connection list's lock\n",
                   waitingFor);
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  auto waitFor = [&](const char* what, auto cond) {
    std::unique_lock l(mu);
    waitingFor = what;
    cv.wait(l, cond);
  };

  auto first = std::make_unique<Client>(server.Port());
  {
    std::lock_guard l(mu);
    armed = true;
  }
  waitFor("a scan to hold the first connection", [&] { return holding; });
  first.reset();  // the server reads the end of the stream and the coroutine ends
  waitFor("the first connection's coroutine to end", [&] { return released; });
  // The held scan goes on and lets go of the connection. The next scan holds the second one,
  // which the server can only take in if the list's lock is free.
  Client second(server.Port());
  waitFor("a later scan", [&] { return heldAfter > 0; });
  auto res = Exchange(server.Port(), "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "GET /after? 0");
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace merovane::http
