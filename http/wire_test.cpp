// Answers as they go on the wire, byte for byte: the status line, the order and spelling of
// the header fields, the fields the server adds, and bodies that leave in several writes to a
// client that reads slowly.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/server.h"
#include "http/testing.h"

namespace merovane::http {
namespace {

using testing::Client;
using testing::TestServer;

// The answer bytes with the Date value, the only part that changes from run to run, replaced
// by "*".
std::string maskDate(const std::string& raw) {
  static const std::regex date("\r\nDate: [A-Za-z]{3}, [0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8} GMT\r\n");
  return std::regex_replace(raw, date, "\r\nDate: *\r\n");
}

// Sends `request`, ends the sending side and returns everything the server wrote until it
// closed the connection.
std::string rawExchange(std::uint16_t port, const std::string& request) {
  Client client(port);
  if (!client.Send(request)) return "(send failed)";
  client.ShutdownWrite();
  std::string raw;
  if (!client.Closed(&raw)) return "(not closed) " + raw;
  return raw;
}

Handler wireHandler() {
  return [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Path == "/fields") {
      // Repeated names stay together, in the order written; values lose their outer blanks;
      // the framing fields of the handler are replaced by the server's own.
      w.Header().Add("X-One", "1");
      w.Header().Add("Set-Cookie", "a=1");
      w.Header().Add("X-Padded", " \t padded value\t ");
      w.Header().Add("set-cookie", "b=2");
      w.Header().Add("Content-Length", "999");
      w.Header().Add("Transfer-Encoding", "chunked");
      w.Header().Add("Connection", "keep-alive");
      w.Header().Add("X-Frame-Options", "SAMEORIGIN");
      w.Write("hello");
    } else if (r.Path == "/typed-by-content") {
      w.Write("<!DOCTYPE html><p>x</p>");
    } else if (r.Path == "/no-content") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.Path == "/unknown-status") {
      w.WriteHeader(299);
      w.Write("odd");
    } else if (r.Path == "/close") {
      w.Header().Set("Connection", "Close");
      w.Header().Set("Content-Type", "text/plain");
      w.Write("bye");
    } else if (r.Path == "/dated") {
      w.Header().Set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
      w.Header().Set("Content-Type", "text/plain");
      w.WriteStatic("static");
    } else if (r.Path == "/shared") {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteShared(std::make_shared<const std::string>("shared"));
    } else if (r.Path == "/changed-late") {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(202);
      w.Header().Set("X-Late", "ignored");
      w.Write("late");
    } else {
      NotFound(w);
    }
    co_return;
  };
}

TEST(Wire, AnswersByteForByte) {
  ServerOptions options;
  options.everyAnswer = {{"X-Frame-Options", "DENY"}, {"X-Every", "yes"}};
  TestServer server(wireHandler(), std::move(options));
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-One: 1\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-Padded: padded value\r\n"
       "X-Frame-Options: SAMEORIGIN\r\nX-Every: yes\r\nDate: *\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /typed-by-content HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\nDate: *\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 23\r\n\r\n<!DOCTYPE html><p>x</p>"},
      {"HEAD /typed-by-content HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\nDate: *\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 23\r\n\r\n"},
      {"GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\nDate: *\r\n\r\n"},
      {"GET /unknown-status HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\nDate: *\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nodd"},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\n"
       "Date: *\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye"},
      {"GET /dated HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Type: text/plain\r\n"
       "X-Frame-Options: DENY\r\nX-Every: yes\r\nContent-Length: 6\r\nConnection: keep-alive\r\n\r\nstatic"},
      {"GET /shared HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\n"
       "Date: *\r\nContent-Length: 6\r\nConnection: close\r\n\r\nshared"},
      {"GET /changed-late HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nX-Frame-Options: DENY\r\nX-Every: yes\r\n"
       "Date: *\r\nContent-Length: 4\r\n\r\nlate"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "X-Frame-Options: DENY\r\nX-Every: yes\r\nDate: *\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(maskDate(rawExchange(server.Port(), c.request)), c.answer);
  }
}

// Pipelined requests on one connection get their answers back to back, nothing between them.
TEST(Wire, PipelinedAnswersFollowEachOther) {
  TestServer server(wireHandler());
  const std::string raw = rawExchange(
      server.Port(), "GET /shared HTTP/1.1\r\nHost: x\r\n\r\nHEAD /shared HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string shared = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 6\r\n\r\n";
  EXPECT_EQ(maskDate(raw), shared + "shared" + shared +
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\n"
                               "Content-Length: 3\r\nConnection: close\r\n\r\nbye");
}

// A header field longer than a field line may be fails the answer: nothing is written, the
// connection is closed and the failure is logged; a field just short of the limit is sent.
TEST(Wire, OverlongFieldFailsTheAnswer) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions options;
  options.errorLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(line);
  };
  TestServer server(
      [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        w.Header().Set("X-Long", std::string(r.Path == "/over" ? 70'000 : 65'000, 'v'));
        w.Write("body");
        co_return;
      },
      std::move(options));
  auto fits = testing::Exchange(server.Port(), "GET /fits HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->headers.Get("X-Long").size(), 65'000u);
  EXPECT_EQ(fits->body, "body");
  EXPECT_EQ(rawExchange(server.Port(), "GET /over HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "http: connection failed: field value too large");
}

// A byte pattern that shows a lost, repeated or misplaced piece wherever it happens.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4093) % 26);
  return s;
}

// Answers larger than the socket buffers, to a client with a small receive window that reads a
// little at a time: the server's writes come back short and go on where they stopped, with the
// head (large here too) and the body in order, for every kind of body; the connection then
// serves its next request.
TEST(Wire, LargeAnswersToASlowReaderArriveWhole) {
  const std::string bigValue = pattern(40'000, 1);
  const std::string body = pattern(6'000'000, 2);
  const auto sharedBody = std::make_shared<const std::string>(body);
  TestServer server([&](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("X-Big", bigValue);
    if (r.Path == "/owned") w.Write(std::string(body));
    if (r.Path == "/static") w.WriteStatic(body);
    if (r.Path == "/shared") w.WriteShared(sharedBody);
    if (r.Path == "/small") w.Write("small");
    co_return;
  });
  for (const std::string path : {"/owned", "/static", "/shared"}) {
    SCOPED_TRACE(path);
    Client client(server.Port(), false);
    client.SetReceiveBuffer(4096);
    client.Connect();
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.SetReadSize(1024);
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("X-Big"), bigValue);
    EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(body.size()));
    ASSERT_EQ(res->body.size(), body.size());
    EXPECT_TRUE(res->body == body) << "the body differs at byte "
                                   << std::mismatch(body.begin(), body.end(), res->body.begin()).first - body.begin();
    auto next = client.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "small");
  }
}

}  // namespace
}  // namespace merovane::http
