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

// Kept answers to compare with the same answers written field by field: a page with fields
// that the every-answer fields also name, one typed by its handler, one with its own Date, one
// that asks to close the connection, one with framing fields of its own, a status without a
// body, an empty body and repeated names.
struct KeptCase {
  std::string name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

const std::vector<KeptCase>& keptCases() {
  static const std::vector<KeptCase> cases = {
      {"page", 200, {{"Content-Security-Policy", "default-src 'self'"}, {"X-Frame-Options", "DENY"}},
       "<!DOCTYPE html><p>kept</p>"},
      {"typed", 200, {{"Content-Type", "text/plain"}, {"X-Padded", " \t padded\t "}}, "plain text"},
      {"dated", 200, {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "{\"a\":1}"},
      {"closing", 200, {{"Connection", " Close"}, {"Content-Type", "text/plain"}}, "bye"},
      {"framed", 201, {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "framed"},
      {"no-content", 204, {{"X-One", "1"}}, "dropped"},
      {"empty", 200, {}, ""},
      {"repeated", 404, {{"Set-Cookie", "a=1"}, {"X-Every", "mine"}, {"set-cookie", "b=2"}}, "gone"},
  };
  return cases;
}

// Serves /kept/NAME with WritePrepared and /written/NAME with the same fields, status and body
// written one by one; the same kept answers for every request and every server.
Handler keptHandler() {
  static const auto kept = [] {
    std::vector<std::shared_ptr<const PreparedAnswer>> out;
    for (const auto& c : keptCases()) {
      Headers fields;
      for (const auto& [name, value] : c.fields) fields.Add(name, value);
      out.push_back(std::make_shared<const PreparedAnswer>(c.status, std::move(fields), c.body));
    }
    return out;
  }();
  return [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < keptCases().size(); ++i) {
      const KeptCase& c = keptCases()[i];
      if (r.Path == "/kept/" + c.name) {
        w.WritePrepared(kept[i]);
      } else if (r.Path == "/written/" + c.name) {
        for (const auto& [name, value] : c.fields) w.Header().Add(name, value);
        w.WriteHeader(c.status);
        w.WriteShared(std::make_shared<const std::string>(c.body));
      }
    }
    co_return;
  };
}

// A kept answer goes out byte for byte as the same answer written by a handler would, with
// the Date of the moment, for every way of asking: HTTP/1.1 and 1.0, HEAD, keep-alive or not,
// and on two servers with different every-answer fields, each of which gets its own head.
TEST(Wire, KeptAnswersMatchTheSameAnswersWritten) {
  ServerOptions options;
  options.everyAnswer = {{"X-Frame-Options", "SAMEORIGIN"}, {"X-Every", "yes"}};
  TestServer first(keptHandler(), std::move(options));
  TestServer second(keptHandler());
  const std::vector<std::string> asks = {
      "GET %s HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET %s HTTP/1.0\r\n\r\n",
      "GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  const std::regex anyDate("\r\nDate: [A-Za-z]{3}, [0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8} GMT\r\n");
  for (TestServer* server : {&first, &second}) {
    for (const auto& c : keptCases()) {
      for (const auto& ask : asks) {
        const auto at = ask.find("%s");
        const std::string kept = ask.substr(0, at) + "/kept/" + c.name + ask.substr(at + 2);
        const std::string written = ask.substr(0, at) + "/written/" + c.name + ask.substr(at + 2);
        SCOPED_TRACE(kept);
        const std::string keptRaw = rawExchange(server->Port(), kept);
        EXPECT_EQ(maskDate(keptRaw), maskDate(rawExchange(server->Port(), written)));
        // The server's own Date field is filled in, unless the answer brings one.
        EXPECT_EQ(std::regex_search(keptRaw, anyDate), c.name != "dated") << keptRaw;
      }
    }
  }
  // Spot checks of what the comparison rests on: the every-answer fields of each server, and
  // the body left out of the HEAD answer.
  EXPECT_EQ(maskDate(rawExchange(first.Port(), "HEAD /kept/page HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Security-Policy: default-src 'self'\r\nX-Frame-Options: DENY\r\n"
            "X-Every: yes\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 26\r\n\r\n");
  EXPECT_EQ(maskDate(rawExchange(second.Port(), "GET /kept/repeated HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-Every: mine\r\nDate: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\ngone");
}

// Kept answers pipelined on one connection, between ordinary ones, come back in order, each
// whole, and the connection stays open after each.
TEST(Wire, PipelinedKeptAnswersFollowEachOther) {
  TestServer server(keptHandler());
  const std::string raw = rawExchange(server.Port(),
                                      "GET /kept/typed HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "HEAD /kept/typed HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /written/empty HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /kept/typed HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /kept/closing HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string typed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Padded: padded\r\nDate: *\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(maskDate(raw), typed + "plain text" + typed +
                               "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n" + typed + "plain text" +
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 3\r\n"
                               "Connection: close\r\n\r\nbye");
}

// A kept answer given after the handler set a field, or followed by more writes, is sent as
// those calls say: the fields added to the handler's own, the body appended to.
TEST(Wire, KeptAnswerMixedWithOtherWrites) {
  const auto kept = std::make_shared<const PreparedAnswer>(
      202, [] {
        Headers h;
        h.Add("Content-Type", "text/plain");
        return h;
      }(),
      "kept");
  TestServer server([kept](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Path == "/after-field") {
      w.Header().Set("X-First", "1");
      w.WritePrepared(kept);
    } else if (r.Path == "/appended") {
      w.WritePrepared(kept);
      w.Write(" and more");
      w.Header().Set("X-Late", "ignored");
    } else if (r.Path == "/after-status") {
      w.WriteHeader(201);
      w.WritePrepared(kept);
    }
    co_return;
  });
  EXPECT_EQ(maskDate(rawExchange(server.Port(), "GET /after-field HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 202 Accepted\r\nX-First: 1\r\nContent-Type: text/plain\r\nDate: *\r\n"
            "Content-Length: 4\r\n\r\nkept");
  EXPECT_EQ(maskDate(rawExchange(server.Port(), "GET /appended HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 13\r\n\r\n"
            "kept and more");
  EXPECT_EQ(maskDate(rawExchange(server.Port(), "GET /after-status HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 201 Created\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 4\r\n\r\nkept");
}

// A byte pattern that shows a lost, repeated or misplaced piece wherever it happens.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4093) % 26);
  return s;
}

// Answers larger than the socket buffers, to a client with a small receive window that reads a
// little at a time: the server's writes come back short and go on where they stopped, with the
// head (large here too) and the body in order, for every kind of body (a kept answer's too);
// the connection then serves its next request.
TEST(Wire, LargeAnswersToASlowReaderArriveWhole) {
  const std::string bigValue = pattern(40'000, 1);
  const std::string body = pattern(6'000'000, 2);
  const auto sharedBody = std::make_shared<const std::string>(body);
  Headers keptFields;
  keptFields.Set("Content-Type", "application/octet-stream");
  keptFields.Set("X-Big", bigValue);
  const auto kept = std::make_shared<const PreparedAnswer>(200, std::move(keptFields), body);
  TestServer server([&](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Path == "/kept") {
      w.WritePrepared(kept);
      co_return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("X-Big", bigValue);
    if (r.Path == "/owned") w.Write(std::string(body));
    if (r.Path == "/static") w.WriteStatic(body);
    if (r.Path == "/shared") w.WriteShared(sharedBody);
    if (r.Path == "/small") w.Write("small");
    co_return;
  });
  for (const std::string path : {"/owned", "/static", "/shared", "/kept"}) {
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
