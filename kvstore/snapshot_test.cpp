// Copies of a store file made while its owner commits: each copy is a sound file holding
// exactly one commit, also when commits reuse the copied pages in the middle of a copy.

#include "kvstore/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "kvstore/internal.h"
#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;
using EntryList = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path, 0640, TestOptions());
  if (db.err) ADD_FAILURE() << db.err.message();
  return std::move(db.value);
}

// Rewrites every one of n keys with values of the given version, sized to spread over pages.
Error WriteVersion(DB& db, int version, int n = 60) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (b.err) return b.err;
    for (int i = 0; i < n; i++) {
      const size_t pad = static_cast<size_t>((version * 31 + i * 17) % 300);
      if (Error err = b.value->Put("k" + std::to_string(i), std::to_string(version) + std::string(pad, '.'))) return err;
    }
    return Error();
  });
}

// A copy target in a temporary folder; Entries of the copy once it is written.
struct Copy {
  explicit Copy(const TempDir& dir, const std::string& name = "copy.db") : path(dir.Path(name)) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~Copy() {
    if (fd >= 0) ::close(fd);
  }
  // Opens the copy as a store, checks it and returns its bucket "b".
  EntryList Read() {
    auto db = MustOpen(path);
    if (!db) return {};
    ExpectSound(*db);
    return Entries(*db, "b");
  }
  std::string path;
  int fd = -1;
};

TEST(SnapshotTest, CopiesTheLastCommitOfAnOpenStore) {
  TempDir dir;
  auto db = MustOpen(dir.Path("s.db"));
  for (int v = 1; v <= 5; v++) ASSERT_FALSE(WriteVersion(*db, v));
  Copy copy(dir);
  auto info = CopyLastCommit(dir.Path("s.db"), copy.fd);
  ASSERT_FALSE(info.err) << info.err.message();
  EXPECT_EQ(info.value.attempts, 1u);
  EXPECT_EQ(info.value.txid, 6u);  // a new file is at 1; five commits
  EXPECT_EQ(info.value.length, ReadFile(dir.Path("s.db")).size());
  // The pages in use and both meta pages are the store's own bytes.
  const std::string source = ReadFile(dir.Path("s.db"));
  const std::string copied = ReadFile(copy.path);
  const size_t used = static_cast<size_t>(info.value.pages * info.value.page_size);
  EXPECT_EQ(copied.substr(0, used), source.substr(0, used));
  EXPECT_EQ(copy.Read(), Entries(*db, "b"));
}

TEST(SnapshotTest, ACommitDuringTheCopyMakesItStartOver) {
  TempDir dir;
  auto db = MustOpen(dir.Path("s.db"));
  for (int v = 1; v <= 3; v++) ASSERT_FALSE(WriteVersion(*db, v));
  Copy copy(dir);
  SnapshotOptions options;
  int calls = 0;
  bool overwritten = false;
  options.test_after_pages_copied = [&] {
    if (++calls > 1) return;
    // Two more commits: the second reuses the pages of the commit being copied.
    const std::string before = ReadFile(copy.path);
    ASSERT_FALSE(WriteVersion(*db, 4));
    ASSERT_FALSE(WriteVersion(*db, 5));
    const std::string now = ReadFile(dir.Path("s.db"));
    for (size_t off = 2 * 4096; off + 4096 <= before.size(); off += 4096)
      if (before.compare(off, 4096, now, off, 4096) != 0 && before.substr(off, 4096) != std::string(4096, '\0'))
        overwritten = true;
  };
  auto info = CopyLastCommit(dir.Path("s.db"), copy.fd, options);
  ASSERT_FALSE(info.err) << info.err.message();
  // Without starting over, the copy would hold pages that the later commits rewrote.
  EXPECT_TRUE(overwritten);
  EXPECT_EQ(info.value.attempts, 2u);
  EXPECT_EQ(info.value.txid, 6u);
  EntryList expected = Entries(*db, "b");
  EXPECT_EQ(copy.Read(), expected);
}

TEST(SnapshotTest, EveryCopyIsOneCommitWhileAWriterRuns) {
  TempDir dir;
  auto db = MustOpen(dir.Path("s.db"));
  std::mutex mu;
  std::map<uint64_t, EntryList> committed;  // guarded by mu
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int v = 1; !stop.load(); v++) {
      uint64_t txid = 0;
      EntryList state;
      Error err = db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (b.err) return b.err;
        // Puts and deletes of random sizes, so that pages split, merge and move.
        for (int k = 0; k < 8; k++) {
          const std::string key = "k" + std::to_string(rng() % 120);
          if (rng() % 3 == 0) {
            if (Error e = b.value->Delete(key)) return e;
          } else if (Error e = b.value->Put(key, std::to_string(v) + std::string(rng() % 900, 'x'))) {
            return e;
          }
        }
        txid = tx.ID();
        return b.value->ForEach([&](std::string_view k, std::string_view val) -> Error {
          state.emplace_back(k, val);
          return Error();
        });
      });
      ASSERT_FALSE(err) << err.message();
      {
        std::lock_guard lock(mu);
        committed[txid] = std::move(state);
      }
      // Saves come one after another with a little time between them; a writer that commits
      // without pause can outrun every copy (under ThreadSanitizer it does), and a copy that
      // never sees the file hold still gives up as busy, as it should.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  });
  // Stops and joins the writer also when an assertion ends the test early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, writer};
  std::vector<std::pair<uint64_t, EntryList>> copies;
  unsigned restarts = 0;
  // Copies go on until the writer has made enough commits to reuse pages many times over.
  auto commits = [&] {
    std::lock_guard lock(mu);
    return committed.size();
  };
  for (int i = 0; i < 2000 && (i < 40 || commits() < 100); i++) {
    Copy copy(dir, "copy.db");
    auto info = CopyLastCommit(dir.Path("s.db"), copy.fd);
    ASSERT_FALSE(info.err) << info.err.message();
    restarts += info.value.attempts - 1;
    copies.emplace_back(info.value.txid, copy.Read());
  }
  stop = true;
  writer.join();
  std::lock_guard lock(mu);
  for (const auto& [txid, entries] : copies) {
    if (txid < 2) continue;  // the new file, before the writer's first commit
    ASSERT_TRUE(committed.count(txid)) << txid;
    EXPECT_EQ(entries, committed[txid]) << "transaction " << txid;
  }
  std::printf("%zu copies of %zu commits, %u restarts\n", copies.size(), committed.size(), restarts);
}

TEST(SnapshotTest, FailuresHaveKinds) {
  TempDir dir;
  {
    auto db = MustOpen(dir.Path("s.db"));
    ASSERT_FALSE(WriteVersion(*db, 1));
  }
  // A damaged meta page: magic number changed in page 1, which stays invalid.
  std::string bytes = ReadFile(dir.Path("s.db"));
  std::string damaged = bytes;
  damaged[4096 + 16] ^= 0x55;
  WriteFile(dir.Path("damaged.db"), damaged);
  WriteFile(dir.Path("short.db"), bytes.substr(0, 100));
  WriteFile(dir.Path("empty.db"), "");

  SnapshotOptions quick;
  quick.damaged_after = std::chrono::milliseconds(20);
  quick.give_up_after = std::chrono::milliseconds(50);
  struct Case {
    const char* file;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"missing.db", ErrorKind::kIOError, "No such file or directory"},
      {"damaged.db", ErrorKind::kCorruption, "meta1 error: "},
      {"short.db", ErrorKind::kCorruption, "file ends"},
      {"empty.db", ErrorKind::kCorruption, "file ends"},
  };
  for (const Case& c : cases) {
    Copy copy(dir);
    auto info = CopyLastCommit(dir.Path(c.file), copy.fd, quick);
    EXPECT_TRUE(info.err.Is(c.kind)) << c.file << ": " << info.err.message();
    EXPECT_NE(info.err.message().find(c.message), std::string::npos) << c.file << ": " << info.err.message();
  }

  // Commits landing in every attempt: the copy gives up as busy.
  auto db = MustOpen(dir.Path("s.db"));
  int v = 2;
  quick.test_after_pages_copied = [&] { ASSERT_FALSE(WriteVersion(*db, v++, 5)); };
  Copy copy(dir);
  auto info = CopyLastCommit(dir.Path("s.db"), copy.fd, quick);
  EXPECT_TRUE(info.err.Is(ErrorKind::kBusy)) << info.err.message();
  EXPECT_GT(info.value.attempts, 1u);
}

}  // namespace
}  // namespace merovane::kvstore
