// Crash safety: a child process commits numbered changes and is killed with SIGKILL at random
// moments; the file must open, pass the checker and hold every acknowledged commit and at most
// the one in flight, never a mixture.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;

constexpr int kWindow = 12;  // commit n holds the keys of commits n-11..n

std::string Key(long n) { return "rec" + std::to_string(1000000 + n); }
std::string Value(long n) { return std::string(static_cast<size_t>(50 + (n * 37) % 3000), static_cast<char>('a' + n % 26)); }

// Commit n: counter = n, add record n, drop record n - kWindow.
[[noreturn]] void Child(const std::string& path, long start, int ack_fd) {
  auto db = DB::Open(path, 0640, TestOptions());
  if (db.err) _exit(3);
  for (long n = start;; n++) {
    Error err = db.value->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("seq");
      if (b.err) return b.err;
      if (Error e = b.value->Put("counter", std::to_string(n))) return e;
      if (Error e = b.value->Put(Key(n), Value(n))) return e;
      return b.value->Delete(Key(n - kWindow));
    });
    if (err) _exit(4);
    if (write(ack_fd, &n, sizeof n) != sizeof n) _exit(5);
  }
}

TEST(CrashTest, KilledWriterLeavesALastCommit) {
  TempDir dir;
  std::string path = dir.Path("c.db");
  std::mt19937 rng(42);
  long acked = 0;  // highest acknowledged commit number (0: none yet)
  const int rounds = 25;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Child(path, acked + 1, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    long n;
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    close(fds[0]);

    auto db = DB::Open(path, 0640, TestOptions());
    ASSERT_FALSE(db.err) << db.err.message();
    ExpectSound(*db.value);
    auto entries = Entries(*db.value, "seq");
    long counter = 0;
    std::map<std::string, std::string> got(entries.begin(), entries.end());
    if (got.count("counter")) counter = std::stol(got["counter"]);
    ASSERT_GE(counter, acked) << "an acknowledged commit was lost";
    ASSERT_LE(counter, acked + 1) << "more than the commit in flight";
    std::map<std::string, std::string> want;
    if (counter > 0) want["counter"] = std::to_string(counter);
    for (long i = std::max(1L, counter - kWindow + 1); i <= counter; i++) want[Key(i)] = Value(i);
    ASSERT_EQ(got, want) << "not the state of commit " << counter;
    acked = counter;
  }
  EXPECT_GT(acked, 0) << "no commit finished in any round";
}

}  // namespace
}  // namespace merovane::kvstore
