// Snapshot isolation under concurrency: readers running beside a writer each see one commit
// whole, keep it while later commits happen, and never see pages reused under them.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;

constexpr int kKeys = 40;

std::string Key(int i) { return "key" + std::to_string(i); }

// Every key of a commit holds the commit's version, padded to vary page layouts.
std::string Value(long version, int i) { return std::to_string(version) + std::string(static_cast<size_t>((version * 13 + i * 7) % 400), '.'); }

// Reads every key and checks they belong to one version; returns it (-1 on a mismatch).
long ReadVersion(Tx& tx) {
  Bucket* b = tx.Bucket("b");
  if (!b) return -1;
  long version = -2;
  for (int i = 0; i < kKeys; i++) {
    auto v = b->Get(Key(i));
    if (!v) return -1;
    long got = std::stol(std::string(v->substr(0, v->find('.'))));
    if (*v != Value(got, i)) return -1;
    if (version == -2) version = got;
    if (got != version) return -1;
  }
  return version;
}

// Writes every key of a version into bucket "b", which it creates when needed.
Error PutVersion(Tx& tx, long version) {
  auto b = tx.CreateBucketIfNotExists("b");
  if (b.err) return b.err;
  for (int i = 0; i < kKeys; i++)
    if (Error e = b.value->Put(Key(i), Value(version, i))) return e;
  return {};
}

// What reader threads share with the writer of a test: the last version acknowledged, the
// number of failed checks and of reads, and the signal to stop.
struct Shared {
  std::atomic<bool> done{false};
  std::atomic<long> last_committed{0};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
};

// Commits versions 1 to last with write while the readers run, then stops them and checks
// that none failed, that they read, and that the store is sound and holds version last.
template <class Write>
void CommitWhileReading(DB& db, Shared& s, std::vector<std::thread>& readers, long last, Write write) {
  for (long v = 1; v <= last; v++) {
    if (Error e = write(v)) {
      ADD_FAILURE() << "commit " << v << ": " << e.message();
      break;
    }
    s.last_committed = v;
  }
  s.done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(s.failures.load(), 0);
  EXPECT_GT(s.reads.load(), 0);
  ExpectSound(db);
  EXPECT_FALSE(db.View([last](Tx& tx) {
    EXPECT_EQ(ReadVersion(tx), last);
    return Error();
  }));
}

TEST(ConcurrencyTest, ReadersKeepTheirSnapshotWhileAWriterCommits) {
  TempDir dir;
  auto opened = DB::Open(dir.Path("c.db"), 0640, TestOptions());
  ASSERT_FALSE(opened.err);
  DB& db = *opened.value;
  auto write_version = [&](long version) { return db.Update([&](Tx& tx) { return PutVersion(tx, version); }); };
  ASSERT_FALSE(write_version(0));

  Shared s;
  auto reader = [&](int id) {
    while (!s.done.load()) {
      long floor = s.last_committed.load();
      auto tx = db.Begin(false);
      if (tx.err) {
        s.failures++;
        return;
      }
      long first = ReadVersion(*tx.value);
      // A snapshot is at least the commit acknowledged before it began.
      if (first < floor) s.failures++;
      // Hold it across later commits and read it again, several times.
      for (int again = 0; again < 3 + id; again++) {
        std::this_thread::yield();
        if (ReadVersion(*tx.value) != first) s.failures++;
      }
      if (tx.value->Rollback()) s.failures++;
      s.reads++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) readers.emplace_back(reader, i);
  CommitWhileReading(db, s, readers, 150, write_version);
}

TEST(ConcurrencyTest, LongReaderAcrossManyCommits) {
  TempDir dir;
  auto opened = DB::Open(dir.Path("l.db"), 0640, TestOptions());
  ASSERT_FALSE(opened.err);
  DB& db = *opened.value;
  // Free pages that the commits below could take: they must take those, never the reader's.
  ASSERT_FALSE(db.Update([](Tx& tx) { return tx.CreateBucket("room").value->Put("x", std::string(2 << 20, 'x')); }));
  ASSERT_FALSE(db.Update([](Tx& tx) { return tx.DeleteBucket("room"); }));
  ASSERT_FALSE(db.Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < kKeys; i++) EXPECT_FALSE(b.value->Put(Key(i), Value(0, i)));
    return {};
  }));
  std::atomic<bool> started{false}, finished{false};
  std::atomic<long> seen_after{-1};
  std::thread reader([&] {
    auto tx = db.Begin(false);
    if (tx.err) return;
    started = true;
    while (!finished.load()) std::this_thread::yield();
    seen_after = ReadVersion(*tx.value);
    EXPECT_FALSE(tx.value->Rollback());
  });
  while (!started.load()) std::this_thread::yield();
  for (long v = 1; v <= 40; v++)
    ASSERT_FALSE(db.Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      for (int i = 0; i < kKeys; i++)
        if (Error e = b->Put(Key(i), Value(v, i))) return e;
      return {};
    }));
  finished = true;
  reader.join();
  EXPECT_EQ(seen_after.load(), 0);
  ExpectSound(db);
}

// Readers begin and end all the time, and many hold their transaction (more than fit in one
// chunk of reader slots), while the writer commits and grows the file, so that the mapping is
// replaced again and again: every reader sees one whole commit, no older than the last one
// acknowledged before it began, and keeps seeing it however the file grows.
TEST(ConcurrencyTest, ManyReadersWhileTheWriterGrowsTheFile) {
  TempDir dir;
  auto opened = DB::Open(dir.Path("g.db"), 0640, TestOptions());
  ASSERT_FALSE(opened.err);
  DB& db = *opened.value;
  auto write_version = [&](long version) {
    return db.Update([&](Tx& tx) -> Error {
      if (Error e = PutVersion(tx, version)) return e;
      // Room that stays in use: the file has to grow every few commits.
      auto room = tx.CreateBucketIfNotExists("room");
      if (room.err) return room.err;
      return room.value->Put("r" + std::to_string(version), std::string(48 << 10, 'r'));
    });
  };
  ASSERT_FALSE(write_version(0));

  Shared s;
  // Short transactions through both ways of beginning one.
  auto short_reader = [&](bool through_view) {
    while (!s.done.load()) {
      long floor = s.last_committed.load();
      long seen = -1;
      if (through_view) {
        Error err = db.View([&](Tx& tx) -> Error {
          seen = ReadVersion(tx);
          return {};
        });
        if (err) s.failures++;
      } else {
        auto tx = db.Begin(false);
        if (tx.err) {
          s.failures++;
          return;
        }
        seen = ReadVersion(*tx.value);
      }
      if (seen < floor) s.failures++;
      s.reads++;
    }
  };
  // Holds up to 40 transactions at once, each begun at another point, and reads each again
  // before letting it go.
  auto holder = [&] {
    std::vector<std::pair<std::unique_ptr<Tx>, long>> held;
    while (!s.done.load()) {
      auto tx = db.Begin(false);
      if (tx.err) {
        s.failures++;
        return;
      }
      long v = ReadVersion(*tx.value);
      if (v < 0) s.failures++;
      held.emplace_back(std::move(tx.value), v);
      if (held.size() == 40) {
        for (auto& [t, version] : held)
          if (ReadVersion(*t) != version || t->Rollback()) s.failures++;
        held.clear();
      }
      std::this_thread::yield();
    }
    for (auto& [t, version] : held)
      if (ReadVersion(*t) != version) s.failures++;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(short_reader, true);
  threads.emplace_back(short_reader, false);
  threads.emplace_back(holder);
  CommitWhileReading(db, s, threads, 60, write_version);
}

}  // namespace
}  // namespace merovane::kvstore
