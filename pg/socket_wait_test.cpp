#include "pg/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace merovane::pg {
namespace {

namespace asio = boost::asio;

// A connected pair of Unix-domain sockets, closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void send(char c) { EXPECT_EQ(::write(fd[1], &c, 1), 1); }
};

// Runs body on a fresh io_context until it ends; the bound only keeps a wait that never ends
// from hanging the test, and such a wait fails it.
void runOn(asio::io_context& ioc, std::function<asio::awaitable<void>()> body) {
  ioc.restart();
  bool ended = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await body();
    ended = true;
  }, asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the wait never ended";
}
void runCoroutine(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc(1);
  runOn(ioc, std::move(body));
}

// A socket joins the reactor with its first wait queued: data written before that wait, even
// when the reactor has run in between, ends it, with or without the check for data that came
// before; a wait on a socket with nothing to read ends once the peer writes.
TEST(SocketWait, FirstWaitSeesDataThatCameBeforeIt) {
  for (const Next next : {Next::kNoCheck, Next::kCheck}) {
    SocketPair p;
    SocketRegistration reg;
    runCoroutine([&]() -> asio::awaitable<void> {
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      RegisteredSocket* s = reg.on(ex, p.fd[0]);
      EXPECT_NE(s, nullptr);
      if (s == nullptr) co_return;
      p.send('a');
      // Lets the reactor look at its descriptors before the wait is queued.
      for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
      auto ec = co_await waitRegistered(*s, true, [next] { return next; });
      EXPECT_FALSE(ec) << ec.message();
      char c = 0;
      EXPECT_EQ(::read(p.fd[0], &c, 1), 1);
      EXPECT_EQ(c, 'a');
      // Registered now: the next wait ends once the peer writes after it was queued.
      ec = co_await waitRegistered(*s, true, [&p] {
        p.send('b');
        return Next::kNoCheck;
      });
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(::read(p.fd[0], &c, 1), 1);
      EXPECT_EQ(c, 'b');
    });
    EXPECT_NE(reg.context(), nullptr);
    reg.drop();
  }
}

// The same holds when the socket moves to another io_context: its first wait there sees what
// came while it moved.
TEST(SocketWait, MovedSocketSeesDataThatCameBeforeItsFirstWait) {
  SocketPair p;
  SocketRegistration reg;
  asio::io_context one(1), two(1);
  runOn(one, [&]() -> asio::awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    RegisteredSocket* s = reg.on(ex, p.fd[0]);
    auto ec = co_await waitRegistered(*s, true, [&p] {
      p.send('a');
      return Next::kNoCheck;
    });
    EXPECT_FALSE(ec) << ec.message();
  });
  EXPECT_EQ(reg.context(), &one);
  char c = 0;
  EXPECT_EQ(::read(p.fd[0], &c, 1), 1);
  p.send('b');
  p.send('c');
  runOn(two, [&]() -> asio::awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    RegisteredSocket* s = reg.on(ex, p.fd[0]);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) co_return;
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    auto ec = co_await waitRegistered(*s, true, [] { return Next::kNoCheck; });
    EXPECT_FALSE(ec) << ec.message();
    char buf[2];
    EXPECT_EQ(::read(p.fd[0], buf, 2), 2);
  });
  EXPECT_EQ(reg.context(), &two);
  reg.drop();
}

// A descriptor the reactor cannot watch (a regular file) ends its wait with the failure, not
// as ready; no descriptor at all gives no registration.
TEST(SocketWait, DescriptorTheReactorRefusesFailsTheWait) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  for (const bool forRead : {true, false}) {
    SocketRegistration reg;
    runCoroutine([&]() -> asio::awaitable<void> {
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      RegisteredSocket* s = reg.on(ex, ::fileno(f));
      EXPECT_NE(s, nullptr);
      if (s == nullptr) co_return;
      auto ec = co_await waitRegistered(*s, forRead);
      EXPECT_TRUE(ec) << (forRead ? "read" : "write");
    });
    reg.drop();
  }
  std::fclose(f);
  SocketRegistration none;
  runCoroutine([&]() -> asio::awaitable<void> {
    EXPECT_EQ(none.on(co_await asio::this_coro::executor, -1), nullptr);
    co_return;
  });
}

}  // namespace
}  // namespace merovane::pg
