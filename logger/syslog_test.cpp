#include "logger/syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/temp_dir.h"
#include "logger/timestamp.h"

namespace merovane::logger {
namespace {

namespace fs = std::filesystem;

using merovane::testing::TempDir;

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most size minus one bytes into a zeroed buffer, so the path stays NUL-terminated
  // even when it is too long.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Waits until fd is readable; false after a generous safety limit (not a timing check).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;
}

// A stand-in syslog daemon on a datagram socket.
class DatagramDaemon {
 public:
  explicit DatagramDaemon(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un a = address(path_);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  ~DatagramDaemon() {
    close(fd_);
    // Removing the socket file lets a later daemon bind the same path, which the restart tests
    // rely on.
    unlink(path_.c_str());
  }
  std::string receive() {
    if (!readable(fd_)) return "<nothing received>";
    char buf[8192];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<recv failed>" : std::string(buf, static_cast<size_t>(n));
  }
  // Whether a message is waiting right now.
  bool pending() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A stand-in syslog daemon on a stream socket; serves one connection at a time.
class StreamDaemon {
 public:
  explicit StreamDaemon(std::string path) : path_(std::move(path)) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un a = address(path_);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listenFd_, 8), 0);
  }
  ~StreamDaemon() {
    if (conn_ >= 0) close(conn_);
    close(listenFd_);
    unlink(path_.c_str());
  }
  // Reads until `lines` newline-terminated messages have arrived on the current connection.
  std::string receive(int lines) {
    // The accepted connection is kept across calls, so later messages from the same client are
    // read from it.
    if (conn_ < 0) {
      if (!readable(listenFd_)) return "<no connection>";
      conn_ = accept(listenFd_, nullptr, nullptr);
    }
    std::string got;
    // A stream can carry several messages in one read or one message over several reads, so
    // reading goes on until enough line feeds have been counted.
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      if (!readable(conn_)) return got + "<timed out>";
      char buf[8192];
      const ssize_t n = read(conn_, buf, sizeof buf);
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  std::string path_;
  int listenFd_ = -1;
  int conn_ = -1;
};

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT\n" for the given priority, identifier and text.
std::regex messageRx(int pri, const std::string& ident, const std::string& text) {
  // The identifier is escaped because a program path holds regex characters such as slash, dot and
  // dash. text goes in as a regex, so callers escape it themselves.
  const std::string escapedIdent = std::regex_replace(ident, std::regex(R"([.^$|()\[\]{}*+?\\/-])"), R"(\$&)");
  return std::regex("<" + std::to_string(pri) + R"(>[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d )" +
                    escapedIdent + R"(\[)" + std::to_string(getpid()) + R"(\]: )" + text + "\n");
}

TEST(SyslogLogger, DatagramPrioritiesAtLocal1) {
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  // Priority 141 keeps facility 136 (141 & 0x3f8), so each message's PRI is 136 plus its level
  // minus one.
  auto [l, err] = NewSyslogLogger("merovane", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->MinLevel(6);
  l->Crit("%s", "store is locked");
  // Crit is level 3, which is severity 2, so the PRI is 138.
  EXPECT_TRUE(std::regex_match(daemon.receive(), messageRx(138, "merovane", "store is locked")));
  l->Err("handleReportShow(%s): %s", "abc", "boom");
  EXPECT_TRUE(std::regex_match(daemon.receive(),
                               messageRx(139, "merovane", R"(handleReportShow\(abc\): boom)")));
  // With the minimum at 6, Info (7) and Debug (8) are filtered out before anything is sent.
  l->Info("dropped");
  l->Debug("dropped");
  l->Notice("Start serving");
  EXPECT_TRUE(std::regex_match(daemon.receive(), messageRx(141, "merovane", "Start serving")));
  EXPECT_FALSE(daemon.pending());
  EXPECT_FALSE(l->Close());
}

TEST(SyslogLogger, EverySeverityWithMinimumZero) {
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  // The minimum is never set here, so it stays 0 and every level from 1 to 8 is sent, with PRI
  // from 136 to 143.
  for (Level lvl = LevelEmerg; lvl <= LevelDebug; ++lvl) {
    l->Log(lvl, "level %d", {{Arg(lvl)}});
    const int pri = 136 + static_cast<int>(lvl) - 1;
    EXPECT_TRUE(std::regex_match(daemon.receive(),
                                 messageRx(pri, "id", "level " + std::to_string(lvl))))
        << lvl;
  }
}

TEST(SyslogLogger, OnlyTheFacilityOfThePriorityCounts) {
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  auto [l, err] = NewSyslogLogger("id", 8 * 3 + 7, {dir.file("log")});  // daemon.debug
  ASSERT_FALSE(err) << err.message();
  l->Crit("x");
  // 31 & 0x3f8 is 24, and adding Crit's severity 2 gives 26; the debug severity inside the
  // priority is ignored.
  EXPECT_TRUE(std::regex_match(daemon.receive(), messageRx(26, "id", "x")));
}

TEST(SyslogLogger, StreamSocket) {
  TempDir dir;
  StreamDaemon daemon(dir.file("log"));
  auto [l, err] = NewSyslogLogger("merovane", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->MinLevel(6);
  l->Crit("first");
  l->Info("dropped");
  l->Err("second\n");  // already ends with a newline: no second one
  l->Notice("third");
  // All three lines arrive on one connection. The Info line is filtered out, so three line feeds
  // make up the whole expected output.
  const std::string got = daemon.receive(3);
  const std::regex three(R"(<138>[^\n]+: first\n<139>[^\n]+: second\n<141>[^\n]+: third\n)");
  EXPECT_TRUE(std::regex_match(got, three)) << got;
}

TEST(SyslogLogger, NewlineRuleAndLocalTime) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "<+0545>-5:45", 1);  // local time far from UTC
  tzset();
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  auto [l, err] = NewSyslogLogger("tz", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  const std::time_t before = std::time(nullptr);
  l->Notice("with newline\n");
  const std::time_t after = std::time(nullptr);
  const std::string got = daemon.receive();
  bool matched = false;
  // Any second from before to after is accepted, because the clock may tick while the message is
  // sent. Each candidate is rendered in local time, as write does.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    const std::string want = "<141>" + stampLayout(local) + " tz[" + std::to_string(getpid()) +
                             "]: with newline\n";
    if (got == want) matched = true;
  }
  EXPECT_TRUE(matched) << got;
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(SyslogLogger, EmptyIdentifierIsTheProgramPath) {
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  // An empty identifier becomes program_invocation_name when the client opens.
  auto [l, err] = NewSyslogLogger("", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->Err("x");
  EXPECT_TRUE(std::regex_match(daemon.receive(), messageRx(139, program_invocation_name, "x")));
}

TEST(SyslogLogger, DatagramBeforeStreamAndPathsInOrder) {
  TempDir dir;
  StreamDaemon stream(dir.file("stream"));
  DatagramDaemon second(dir.file("second"));
  DatagramDaemon third(dir.file("third"));
  // Datagram is tried on every path before stream; the first path that accepts wins.
  auto [l, err] = NewSyslogLogger(
      "id", 141, {dir.file("missing"), dir.file("stream"), dir.file("second"), dir.file("third")});
  ASSERT_FALSE(err) << err.message();
  l->Err("where");
  // The missing path refuses both kinds of socket, and the stream daemon's socket refuses a
  // datagram connect. The datagram pass therefore stops at second, and third is never used.
  EXPECT_TRUE(std::regex_match(second.receive(), messageRx(139, "id", "where")));
  EXPECT_FALSE(third.pending());
}

TEST(SyslogLogger, FallsBackToStream) {
  TempDir dir;
  StreamDaemon stream(dir.file("stream"));
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("missing"), dir.file("stream")});
  ASSERT_FALSE(err) << err.message();
  l->Err("over stream");
  // No path accepts a datagram connection, so the stream pass connects to the second path.
  EXPECT_TRUE(std::regex_match(stream.receive(1), messageRx(139, "id", "over stream")));
}

TEST(SyslogLogger, ReconnectsAfterDatagramDaemonRestarts) {
  TempDir dir;
  auto daemon = std::make_unique<DatagramDaemon>(dir.file("log"));
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->Err("before");
  EXPECT_TRUE(std::regex_match(daemon->receive(), messageRx(139, "id", "before")));
  // Destroying the daemon closes and unlinks its socket, and the new one binds the same path. The
  // send on the old descriptor fails, so write reconnects to the new daemon.
  daemon.reset();
  daemon = std::make_unique<DatagramDaemon>(dir.file("log"));
  l->Err("after");
  EXPECT_TRUE(std::regex_match(daemon->receive(), messageRx(139, "id", "after")));
}

TEST(SyslogLogger, ReconnectsAfterStreamDaemonRestarts) {
  TempDir dir;
  auto daemon = std::make_unique<StreamDaemon>(dir.file("log"));
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->Err("before");
  EXPECT_TRUE(std::regex_match(daemon->receive(1), messageRx(139, "id", "before")));
  // The old connection's peer is closed, so the send fails. The reconnect makes a fresh connect,
  // which the new daemon accepts in receive.
  daemon.reset();
  daemon = std::make_unique<StreamDaemon>(dir.file("log"));
  l->Err("after");
  EXPECT_TRUE(std::regex_match(daemon->receive(1), messageRx(139, "id", "after")));
}

TEST(SyslogLogger, NothingListens) {
  TempDir dir;
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("none"), dir.file("neither")});
  // open fails, but NewSyslogLogger still returns a logger, one whose client is null.
  EXPECT_EQ(err.message(), "Unix syslog delivery error");
  ASSERT_NE(l, nullptr);
  l->Err("goes nowhere");  // no connection: silently dropped
  EXPECT_FALSE(l->Close());
}

TEST(SyslogLogger, NotASocket) {
  TempDir dir;
  { std::ofstream(dir.file("plain")) << "x"; }
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("plain")});
  EXPECT_EQ(err.message(), "Unix syslog delivery error");
}

TEST(SyslogClient, WriteFailsWhenTheDaemonIsGone) {
  TempDir dir;
  auto daemon = std::make_unique<DatagramDaemon>(dir.file("log"));
  auto [c, err] = SyslogClient::open(141, "id", {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(c->write(Severity::Error, "one"));
  daemon.reset();
  // The send fails and the reconnect finds no socket, so connectLocked's error is returned and fd_
  // is left at -1.
  EXPECT_EQ(c->write(Severity::Error, "two").message(), "Unix syslog delivery error");
  // Logging through a logger in this state never reports anything to the caller.
  SyslogLogger l(std::move(c));
  l.Err("three");
  // fd_ is already -1, so close has nothing to close and returns no error.
  EXPECT_FALSE(l.Close());
}

using SyslogLoggerDeathTest = ::testing::Test;

TEST_F(SyslogLoggerDeathTest, LevelOutsideTheTableIsAProgrammingError) {
  // The threadsafe style re-executes the test binary for each death check, which copes with
  // threads the process may hold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  DatagramDaemon daemon(dir.file("log"));
  auto [l, err] = NewSyslogLogger("id", 141, {dir.file("log")});
  ASSERT_FALSE(err) << err.message();
  l->MinLevel(6);
  // Level 0 passes a minimum of 6, so it reaches the range check and aborts.
  EXPECT_DEATH(l->Log(0, "x", {}), "Unhandled log level");
  l->MinLevel(0);
  EXPECT_DEATH(l->Log(9, "x", {}), "Unhandled log level");
  // Filtered out first: nothing happens.
  l->MinLevel(6);
  l->Log(9, "x", {});
  // An empty socket confirms that the filtered call sent nothing before returning.
  EXPECT_FALSE(daemon.pending());
}

}  // namespace
}  // namespace merovane::logger
