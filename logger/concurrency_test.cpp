// Many threads logging at once through one logger: every line or message arrives whole, and
// each writer's messages keep their order. Also run under ThreadSanitizer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "logger/stdout.h"
#include "logger/syslog.h"

namespace merovane::logger {
namespace {

// Eight writers with 200 lines each, so both tests expect exactly 1600 lines or messages in all.
constexpr int kThreads = 8;
constexpr int kLines = 200;

TEST(StdoutLogger, ConcurrentWritersNeverInterleave) {
  // mkstemp replaces the X's with a unique name and opens the file. Unlinking it at once leaves
  // the file reachable only through fd, so it goes away at close.
  char path[] = "/tmp/merovane-logger-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  StdoutLogger l(fd);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&l, t] {
      const std::string body(2000, static_cast<char>('a' + t));
      // Each line holds 2000 copies of its thread's letter ('a' for thread 0 up to 'h' for thread
      // 7), a space and the line's index. A line mixed from two writers therefore shows up as a
      // wrong letter or a bad number.
      for (int i = 0; i < kLines; ++i) l.Err("%s %d", body, i);
    });
  }
  for (auto& th : threads) th.join();

  std::string contents;
  char buf[65536];
  // pread starting at offset 0 reads back everything the logger wrote, whatever the descriptor's
  // own offset is after those writes.
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    contents.append(buf, static_cast<size_t>(n));
    off += n;
  }
  close(fd);

  // The head is exactly 22 characters: 15 for the stamp, such as "Mar  7 09:05:33", and 7 for "
  // [ERR] ".
  const std::regex headRx(R"(^[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \[ERR\] $)");
  std::istringstream lines(contents);
  std::string line;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  while (std::getline(lines, line)) {
    ++total;
    // "Mmm dd hh:mm:ss [ERR] " then 2000 times one letter, a space and the line number.
    ASSERT_GT(line.size(), 22u + 2001u) << line.substr(0, 80);
    ASSERT_TRUE(std::regex_match(line.substr(0, 22), headRx)) << line.substr(0, 80);
    const char letter = line[22];
    ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads) << line.substr(0, 80);
    ASSERT_EQ(line.substr(22, 2000), std::string(2000, letter)) << line.substr(0, 80);
    // Offset 2022 is the 22 characters of the head plus the 2000 letters; the number starts right
    // after this space.
    ASSERT_EQ(line[2022], ' ');
    const std::string number = line.substr(2023);
    ASSERT_FALSE(number.empty());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
    seen[letter - 'a'].push_back(std::stoi(number));
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], i);  // each writer's order kept
  }
}

TEST(SyslogLogger, ConcurrentWritersSendWholeMessages) {
  const testing::TempDir dir;
  const std::string path = dir.file("log");
  // A bound datagram socket stands in for the syslog daemon, and each recv returns one whole
  // message.
  const int daemon = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(daemon, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto [l, err] = NewSyslogLogger("conc", 141, {path});
  ASSERT_FALSE(err) << err.message();

  // The daemon drains its socket while the writers send.
  std::vector<std::string> received;
  std::thread reader([&] {
    char buf[8192];
    while (received.size() < static_cast<size_t>(kThreads * kLines)) {
      pollfd p{daemon, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) break;  // safety net, not a timing check
      const ssize_t n = recv(daemon, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.emplace_back(buf, static_cast<size_t>(n));
    }
  });

  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&l = *l, t] {
        const std::string body(500, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) l.Err("%s %d", body, i);
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_FALSE(l->Close());
  }
  // The reader returns once it holds 1600 datagrams, or when poll sees nothing for 20 seconds, or
  // when recv fails.
  reader.join();
  close(daemon);

  ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : received) {
    const auto colon = m.find("]: ");
    ASSERT_NE(colon, std::string::npos) << m.substr(0, 80);
    const std::string body = m.substr(colon + 3);
    // At least 503 bytes: 500 letters, a space, one digit and the trailing newline.
    ASSERT_GT(body.size(), 502u) << m.substr(0, 80);
    const char letter = body[0];
    ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads);
    EXPECT_EQ(body.substr(0, 500), std::string(500, letter));
    // next counts separately for each letter, so each writer's messages must arrive in the order
    // 0, 1, 2 and so on.
    EXPECT_EQ(body.substr(500), " " + std::to_string(next[letter - 'a']++) + "\n");
    // Every message must start with <139>: the facility bits of 141 (141 & ~7 = 136) plus 3, the
    // syslog severity of an error, give 139.
    EXPECT_EQ(m.rfind("<139>", 0), 0u);
  }
}

}  // namespace
}  // namespace merovane::logger
