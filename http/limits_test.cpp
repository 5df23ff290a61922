// What keeps the server safe to leave running, over loopback with raw sockets: time limits on
// slow and idle clients, descriptors as a budget, and a handler learning that its client has
// gone. Limits are shortened through the server's options; no assertion depends on timing.

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "http/server.h"
#include "http/testing.h"

namespace merovane::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;

// The outcomes handlers report to the test, in order.
class Outcomes {
 public:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The next outcome, or "none" when nothing came within 20 seconds (a fault).
  std::string next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return !items_.empty(); })) return "none";
    std::string s = std::move(items_.front());
    items_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

// GET /wait?ms=N waits N milliseconds (or until its client has gone, when the path is
// /watch), reports "gone" or "stayed" and answers "done". Other paths answer at once with
// their path; /big answers 64 MiB.
Handler testHandler(std::shared_ptr<Outcomes> outcomes) {
  return [outcomes](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    if (r.Path == "/wait" || r.Path == "/watch") {
      const int ms = std::stoi(r.RawQuery.substr(r.RawQuery.find('=') + 1));
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(ms));
      std::stop_token gone;
      if (r.Path == "/watch") gone = r.ClientGone();
      // Runs on this connection's strand, where the timer lives.
      std::stop_callback wake(gone, [&timer] { timer.cancel(); });
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      outcomes->add(gone.stop_requested() ? "gone" : "stayed");
      w.Write("done");
      co_return;
    }
    if (r.Path == "/big") {
      w.Write(std::string(std::size_t{64} << 20, 'x'));
      co_return;
    }
    w.Write(r.Path);
  };
}

ServerOptions withLimits(std::chrono::milliseconds header, std::chrono::milliseconds body,
                         std::chrono::milliseconds idle, std::chrono::milliseconds write) {
  ServerOptions o;
  o.threads = 2;
  o.limits.header = header;
  o.limits.bodyProgress = body;
  o.limits.idle = idle;
  o.limits.writeProgress = write;
  return o;
}

struct StalledCase {
  const char* name;
  const char* sent;
  bool answered;  // an answer comes first, then the connection idles
};

TEST(TimeLimits, StalledAndIdleConnectionsAreClosedWithoutAnAnswer) {
  const StalledCase cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "GET /a HT", false},
      {"headers without their end", "GET /a HTTP/1.1\r\nHost: x\r\n", false},
      {"a body that stops", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
      {"a chunked body that stops",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"idle after an answer", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"idle after an answer to HTTP/1.0 keep-alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  TestServer server(testHandler(std::make_shared<Outcomes>()), withLimits(300ms, 300ms, 300ms, 300ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.sent));
    if (c.answered) {
      auto res = client.Read();
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->status, 200);
    }
    std::string rest;
    EXPECT_TRUE(client.Closed(&rest));
    EXPECT_EQ(rest, "");
  }
}

TEST(TimeLimits, AHeadThatTricklesInMeetsItsDeadline) {
  TestServer server(testHandler(std::make_shared<Outcomes>()), withLimits(500ms, 60s, 60s, 60s));
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  // A header line every 50 ms is progress, but the head as a whole has its deadline: the
  // server ends the connection while lines still come (well before the 400 lines are out).
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    std::this_thread::sleep_for(50ms);
    refused = !client.Send("X-Pad: 1\r\n");
  }
  std::string rest;
  const bool closed = client.Closed(&rest);
  EXPECT_TRUE(refused || closed);
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
}

TEST(TimeLimits, ABodyThatKeepsComingIsReadToTheEnd) {
  TestServer server(testHandler(std::make_shared<Outcomes>()), withLimits(60s, 1s, 60s, 60s));
  Client client(server.Port());
  ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"));
  // Twice as long in all as the limit, with progress well within it each time.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send("b"));
  }
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "/upload");
}

TEST(TimeLimits, AHandlerMayTakeLongerThanEveryLimit) {
  auto outcomes = std::make_shared<Outcomes>();
  TestServer server(testHandler(outcomes), withLimits(200ms, 200ms, 200ms, 200ms));
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET /wait?ms=1000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = client.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(outcomes->next(), "stayed");
}

TEST(TimeLimits, AnAnswerThatIsNotReadEndsTheConnection) {
  TestServer server(testHandler(std::make_shared<Outcomes>()), withLimits(60s, 60s, 60s, 300ms));
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The socket buffers take a few MiB of the 64; the rest waits for a reader that does not come.
  std::this_thread::sleep_for(1500ms);
  std::string got;
  EXPECT_TRUE(client.Closed(&got));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(got.size(), std::size_t{64} << 20);
}

TEST(TimeLimits, ASlowReaderThatKeepsReadingGetsTheWholeAnswer) {
  TestServer server(testHandler(std::make_shared<Outcomes>()), withLimits(60s, 60s, 60s, 1s));
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = client.Read();  // reads as fast as it can, but through the same limit per write
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body.size(), std::size_t{64} << 20);
}

struct GoneCase {
  const char* name;
  void (*leave)(Client&);
  const char* outcome;
};

TEST(ClientGone, TheHandlerLearnsThatItsClientHasGone) {
  const GoneCase cases[] = {
      {"closed", [](Client& c) { c.Reset(); }, "gone"},
      {"end of stream", [](Client& c) { c.ShutdownWrite(); }, "gone"},
      {"still there", [](Client&) {}, "stayed"},
  };
  auto outcomes = std::make_shared<Outcomes>();
  TestServer server(testHandler(outcomes));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    // Waits 20 s unless its client goes; "still there" is answered after half a second.
    const int ms = std::string(c.outcome) == "stayed" ? 500 : 20000;
    ASSERT_TRUE(client.Send("GET /watch?ms=" + std::to_string(ms) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.leave(client);
    EXPECT_EQ(outcomes->next(), c.outcome);
    if (std::string(c.name) == "end of stream") {
      // The client can still read: nothing was written to it, and the connection ends.
      std::string rest;
      EXPECT_TRUE(client.Closed(&rest));
      EXPECT_EQ(rest, "");
    } else if (std::string(c.name) == "still there") {
      auto res = client.Read();
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, "done");
    }
  }
}

TEST(ClientGone, APipelinedRequestIsNotAClientThatHasGone) {
  auto outcomes = std::make_shared<Outcomes>();
  TestServer server(testHandler(outcomes));
  Client client(server.Port());
  ASSERT_TRUE(client.Send(
      "GET /watch?ms=500 HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.ShutdownWrite();
  EXPECT_EQ(outcomes->next(), "stayed");
  auto first = client.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "done");
  auto second = client.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "/next");
}

TEST(DescriptorBudget, StalledAndIdleConnectionsGiveWayToNewClients) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks and report false
  // faults when the process has none left; the plain build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto outcomes = std::make_shared<Outcomes>();
  ServerOptions options = withLimits(60s, 60s, 60s, 60s);
  options.limits.stalledHead = 200ms;
  TestServer server(testHandler(outcomes), options);

  // A connection at work, and keep-alive connections that idle after their answer.
  Client busy(server.Port());
  ASSERT_TRUE(busy.Send("GET /wait?ms=3000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(idle.back()->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read().has_value());
  }

  // Leave the process 40 descriptors: fewer than the stalled clients and their accepted
  // sockets need together (the clients' own sockets are made first, so that the server cannot
  // take their descriptors).
  std::optional<testing::Response> fresh;
  {
    testing::DescriptorSqueeze squeeze(40);
    ASSERT_TRUE(squeeze.ok());
    // The server takes every descriptor it can: the newcomer's socket is made beforehand.
    Client newcomer(server.Port(), false);
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 30; ++i) stalled.push_back(std::make_unique<Client>(server.Port(), false));
    for (auto& c : stalled) {
      c->Connect();
      ASSERT_TRUE(c->Send("GET /s HT"));
    }
    std::this_thread::sleep_for(400ms);  // past the stalled-head threshold (no assertion on it)
    newcomer.Connect();
    ASSERT_TRUE(newcomer.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
    fresh = newcomer.Read();
  }

  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->body, "/new");
  // The connection at work was left alone; the idle ones, the oldest, were closed first.
  auto answer = busy.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "done");
  for (auto& c : idle) EXPECT_TRUE(c->Closed());
  // Accepting goes on as usual once descriptors are back.
  auto later = testing::Exchange(server.Port(), "GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->body, "/later");
}

}  // namespace
}  // namespace merovane::http
