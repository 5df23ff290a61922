#include "logger/stdout.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/global.h"
#include "logger/timestamp.h"
#include "text/quote.h"

namespace merovane::logger {
namespace {

// A temporary file that a StdoutLogger writes to, read back whole.
class Sink {
 public:
  Sink() {
    char path[] = "/tmp/merovane-logger-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~Sink() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string s;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }

 private:
  int fd_ = -1;
};

std::string utcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return stampLayout(tm);
}

// The TZ variable set for a test, so that local time differs from UTC.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(StampLayout, PadsTheDayWithASpace) {
  std::tm t{};
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(stampLayout(t), "Mar  5 09:07:03");
  t.tm_mon = 11;
  t.tm_mday = 25;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(stampLayout(t), "Dec 25 23:59:59");
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 0;
  t.tm_min = 0;
  t.tm_sec = 0;
  EXPECT_EQ(stampLayout(t), "Jan  1 00:00:00");
}

TEST(StdoutLogger, LineFormatWithUtcTimestamp) {
  LocalZone zone("<+0545>-5:45");  // a local time far from UTC
  Sink sink;
  StdoutLogger l(sink.fd());
  const std::time_t before = std::time(nullptr);
  l.Notice("Start serving");
  const std::time_t after = std::time(nullptr);
  const std::string line = sink.contents();
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    if (line == utcStamp(t) + " [NTC] Start serving\n") matched = true;
  }
  EXPECT_TRUE(matched) << line;
}

TEST(StdoutLogger, TagsOfEveryLevel) {
  struct {
    Level lvl;
    std::string tag;
  } cases[] = {{1, "EMG"}, {2, "ALT"}, {3, "CRT"}, {4, "ERR"}, {5, "WRN"},
               {6, "NTC"}, {7, "INF"}, {8, "DBG"}, {0, ""},    {9, ""},
               {-3, ""}};
  for (const auto& c : cases) {
    Sink sink;
    StdoutLogger l(sink.fd());
    l.Log(c.lvl, "m", {});
    const std::string got = sink.contents();
    ASSERT_GE(got.size(), 16u) << c.lvl;
    EXPECT_EQ(got.substr(15), " [" + c.tag + "] m\n") << c.lvl;
  }
}

TEST(StdoutLogger, LevelOperations) {
  Sink sink;
  StdoutLogger l(sink.fd());
  l.Emerg("a");
  l.Alert("b");
  l.Crit("c");
  l.Err("d");
  l.Warning("e");
  l.Notice("f");
  l.Info("g");
  l.Debug("h");
  std::istringstream lines(sink.contents());
  std::string line;
  std::vector<std::string> tails;
  while (std::getline(lines, line)) tails.push_back(line.substr(15));
  EXPECT_EQ(tails, (std::vector<std::string>{" [EMG] a", " [ALT] b", " [CRT] c", " [ERR] d",
                                              " [WRN] e", " [NTC] f", " [INF] g", " [DBG] h"}));
}

TEST(StdoutLogger, LevelFilter) {
  struct {
    Level min;
    Level lvl;
    bool emitted;
  } cases[] = {
      {0, 8, true},  {0, 1, true},  {0, 9, true},  {-1, 8, true}, {6, 6, true},
      {6, 7, false}, {6, 8, false}, {6, 1, true},  {6, 0, true},  {6, 9, false},
      {3, 3, true},  {3, 4, false}, {1, 1, true},  {1, 2, false}, {8, 8, true},
  };
  for (const auto& c : cases) {
    Sink sink;
    StdoutLogger l(sink.fd());
    l.MinLevel(c.min);
    l.Log(c.lvl, "x", {});
    EXPECT_EQ(!sink.contents().empty(), c.emitted) << "min " << c.min << " level " << c.lvl;
  }
}

TEST(StdoutLogger, NewlineRule) {
  // libpq's text for a refused connection: a message line and an indented hint.
  const std::string refused =
      "connection to server at \"db\" (10.0.0.5), port 5432 failed: Connection refused\n"
      "\tIs the server running on that host and accepting TCP/IP connections?\n";
  struct {
    std::string msg;
    std::vector<Arg> args;
    std::string tail;
  } cases[] = {
      {"one", {}, "one\n"},
      {"two\n", {}, "two\n"},
      {"", {}, "\n"},
      {"handleReportShow(%s): %s", {Arg("abc"), Arg("no such report")},
       "handleReportShow(abc): no such report\n"},
      // Trailing line breaks go, however many, with a carriage return before each.
      {"two\n\n", {}, "two\n"},
      {"crlf\r\n", {}, "crlf\n"},
      {"crlfs\r\n\r\n\n", {}, "crlfs\n"},
      {"%s", {Arg("ends\n")}, "ends\n"},
      {"%s", {Arg("ends\r\n")}, "ends\n"},
      // Only a carriage return right before a dropped line feed goes with it; any other is
      // written as backslash and r.
      {"cr\r", {}, "cr\\r\n"},
      {"crcr\r\r\n", {}, "crcr\\r\n"},
      // A message of line breaks alone is an empty entry.
      {"\n", {}, "\n"},
      {"\n\n\n", {}, "\n"},
      {"\r\n", {}, "\n"},
      {"%s", {Arg("\r\n\n")}, "\n"},
      // Inner line feeds, from the format or from a value, are written as backslash and n.
      {"inner\nlines", {}, "inner\\nlines\n"},
      {"\nleading", {}, "\\nleading\n"},
      {"a\n\nb", {}, "a\\n\\nb\n"},
      {"a\r\nb", {}, "a\\r\\nb\n"},
      {"dial(): %s", {Arg(refused)},
       "dial(): connection to server at \"db\" (10.0.0.5), port 5432 failed: Connection "
       "refused\\n\tIs the server running on that host and accepting TCP/IP connections?\n"},
      // A value cannot forge an entry of its own.
      {"handleReportShow(%s): %s",
       {Arg("x"), Arg("bad\nMar  5 09:07:03 [NTC] Start serving\n")},
       "handleReportShow(x): bad\\nMar  5 09:07:03 [NTC] Start serving\n"},
      // The line feed ends the formatted text, after any values left over.
      {"x", {Arg("y")}, "x%!(EXTRA string=y)\n"},
      {"x\n", {Arg("y\n")}, "x\\n%!(EXTRA string=y\\n)\n"},
      // Everything else stays as written, a backslash included.
      {"%s", {Arg("C:\\new\ttab")}, "C:\\new\ttab\n"},
  };
  for (const auto& c : cases) {
    Sink sink;
    StdoutLogger l(sink.fd());
    l.Log(LevelErr, c.msg, c.args);
    const std::string got = sink.contents();
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(got.substr(15), " [ERR] " + c.tail) << c.msg;
    EXPECT_EQ(got.find('\n'), got.size() - 1) << c.msg;
  }
}

// Entries of several lines written one after another still read back one per line.
TEST(StdoutLogger, MultiLineEntriesReadBackOnePerLine) {
  Sink sink;
  StdoutLogger l(sink.fd());
  l.Err("first: %s", "line one\nline two\n");
  l.Notice("second\r\n");
  l.Warning("%s", "\n\n");
  std::istringstream lines(sink.contents());
  std::string line;
  std::vector<std::string> tails;
  while (std::getline(lines, line)) tails.push_back(line.substr(15));
  EXPECT_EQ(tails, (std::vector<std::string>{" [ERR] first: line one\\nline two",
                                              " [NTC] second", " [WRN] "}));
}

// Control characters of a message (a database error echoes the query's identifiers) never
// reach the terminal raw: CR as backslash and r, the others as \xHH; tab, and the line feed
// rule above, stay as they are.
TEST(StdoutLogger, ControlCharactersAreEscaped) {
  struct {
    std::string msg;
    std::vector<Arg> args;
    std::string tail;
  } cases[] = {
      // A report whose query names the column "a<ESC>[2Jb<CR>c".
      {"handleReportShow(%s): %s", {Arg("r1"), Arg("pq: column \"a\x1b[2Jb\rc\" does not exist")},
       "handleReportShow(r1): pq: column \"a\\x1b[2Jb\\rc\" does not exist\n"},
      {"%s", {Arg(std::string("nul\0byte", 8))}, "nul\\x00byte\n"},
      {"\x01\x07\x08\x0b\x0c\x0e\x1a\x1f", {}, "\\x01\\x07\\x08\\x0b\\x0c\\x0e\\x1a\\x1f\n"},
      {"del\x7f", {}, "del\\x7f\n"},
      {"back\rspace\b", {}, "back\\rspace\\x08\n"},
      {"\r", {}, "\\r\n"},
      {"\r\r\n", {}, "\\r\n"},
      {"esc\x1b\n", {}, "esc\\x1b\n"},
      {"inner\x1b\nline", {}, "inner\\x1b\\nline\n"},
      // Tab, printable ASCII, a backslash and UTF-8 stay as written; so do bytes above 0x7f.
      {"tab\there \\x1b caf\xc3\xa9 \xe2\x82\xac", {}, "tab\there \\x1b caf\xc3\xa9 \xe2\x82\xac\n"},
      {"%s", {Arg("\x80\xff\xa0")}, "\x80\xff\xa0\n"},
  };
  for (const auto& c : cases) {
    Sink sink;
    StdoutLogger l(sink.fd());
    l.Log(LevelErr, c.msg, c.args);
    const std::string got = sink.contents();
    ASSERT_GE(got.size(), 15u);
    EXPECT_EQ(got.substr(15), " [ERR] " + c.tail) << text::quote(c.msg);
  }
  // Every byte on its own between two letters: only 0x00 to 0x1f (but tab and line feed) and
  // 0x7f change, and nothing written holds a control character other than the final line feed
  // and tabs.
  for (int b = 0; b < 256; ++b) {
    Sink sink;
    StdoutLogger l(sink.fd());
    const std::string msg = std::string("a") + static_cast<char>(b) + "z";
    l.Err("%s", msg);
    const std::string tail = sink.contents().substr(15 + 7);
    std::string want;
    if (b == '\n') {
      want = "a\\nz\n";
    } else if (b == '\r') {
      want = "a\\rz\n";
    } else if ((b < 0x20 && b != '\t') || b == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      want = std::string("a\\x") + hex[b >> 4] + hex[b & 15] + "z\n";
    } else {
      want = msg + "\n";
    }
    EXPECT_EQ(tail, want) << "byte " << b;
    for (size_t i = 0; i + 1 < tail.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(tail[i]);
      EXPECT_TRUE((ch >= 0x20 && ch != 0x7f) || ch == '\t') << "byte " << b << " wrote " << int{ch};
    }
  }
}

TEST(StdoutLogger, CloseDoesNothing) {
  Sink sink;
  StdoutLogger l(sink.fd());
  EXPECT_FALSE(l.Close());
  l.Notice("still writing");
  EXPECT_NE(sink.contents().find("still writing"), std::string::npos);
}

TEST(GlobalLog, StartsAsStandardOutputWithEveryLevel) {
  ASSERT_EQ(Log, &defaultLogger());
  ::testing::internal::CaptureStdout();
  Log->Debug("debug %s", "shown");
  Log->Crit("%s", "critical");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::regex rx(
      R"(^[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \[DBG\] debug shown\n[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \[CRT\] critical\n$)");
  EXPECT_TRUE(std::regex_match(out, rx)) << out;
}

TEST(GlobalLog, Prefixes) {
  EXPECT_EQ(stdoutPrefixes.size(), 8u);
  EXPECT_EQ(stdoutPrefixes.at(LevelCrit), "CRT");
  EXPECT_EQ(stdoutPrefixes.at(LevelNotice), "NTC");
}

}  // namespace
}  // namespace merovane::logger
