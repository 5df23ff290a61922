// Fault injection: a failing write, sync, resize or growth at each step of a commit returns the
// error and leaves the file and the open store at the last commit.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <set>

#include "kvstore/internal.h"
#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;

// Fails the n-th call (counting from 1 after Arm) that changes the file, or the n-th read
// when armed for "pread" only.
class FailingIO : public FileIO {
 public:
  // Counts only calls of one kind when only is given.
  void Arm(int n, std::string only = "") {
    countdown_ = n;
    calls_ = 0;
    only_ = std::move(only);
  }
  void Disarm() { countdown_ = 0; }
  int calls() const { return calls_; }
  std::string last;  // kind of the call that failed

  ssize_t Pread(int fd, void* buf, size_t n, off_t off) override {
    if (only_ == "pread" && Fail("pread")) return -1;
    return FileIO::Pread(fd, buf, n, off);
  }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t off) override {
    if (Fail("pwrite")) return -1;
    return FileIO::Pwrite(fd, buf, n, off);
  }
  int Fdatasync(int fd) override { return Fail("fdatasync") ? -1 : FileIO::Fdatasync(fd); }
  int Fsync(int fd) override { return Fail("fsync") ? -1 : FileIO::Fsync(fd); }
  int Ftruncate(int fd, off_t len) override { return Fail("ftruncate") ? -1 : FileIO::Ftruncate(fd, len); }
  void* Mmap(size_t len, int prot, int flags, int fd) override {
    if (Fail("mmap")) return MAP_FAILED;
    return FileIO::Mmap(len, prot, flags, fd);
  }

 private:
  bool Fail(const char* what) {
    if (countdown_ <= 0) return false;
    if (!only_.empty() && only_ != what) return false;
    calls_++;
    if (calls_ == countdown_) {
      countdown_ = 0;
      last = what;
      errno = EIO;
      return true;
    }
    return false;
  }
  int countdown_ = 0;
  int calls_ = 0;
  std::string only_;
};

using Content = std::vector<std::pair<std::string, std::string>>;

// A transaction that changes several pages, splits and grows the file past 32768 bytes.
Error BigChange(Tx& tx) {
  auto b = tx.CreateBucketIfNotExists("b");
  if (b.err) return b.err;
  for (int i = 0; i < 60; i++)
    if (Error e = b.value->Put("new" + std::to_string(i), std::string(900, static_cast<char>('A' + i % 26)))) return e;
  return b.value->Delete("k3");
}

TEST(FaultTest, EveryStepOfACommit) {
  TempDir dir;
  std::string base = dir.Path("base.db");
  {
    auto db = DB::Open(base, 0640, TestOptions());
    ASSERT_FALSE(db.err);
    ASSERT_FALSE(db.value->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      for (int i = 0; i < 8; i++) EXPECT_FALSE(b.value->Put("k" + std::to_string(i), std::string(200, 'k')));
      return {};
    }));
  }
  const std::string base_bytes = ReadFile(base);
  std::set<std::string> kinds;
  for (int step = 1;; step++) {
    SCOPED_TRACE("failing call " + std::to_string(step));
    std::string path = dir.Path("f" + std::to_string(step) + ".db");
    WriteFile(path, base_bytes);
    auto io = std::make_shared<FailingIO>();
    Options o = TestOptions();
    o.io = io;
    auto db = DB::Open(path, 0640, o);
    ASSERT_FALSE(db.err) << db.err.message();
    Content before = Entries(*db.value, "b");
    std::string meta_before = ReadFile(path).substr(0, 2 * 4096);

    io->Arm(step);
    Error err = db.value->Update(BigChange);
    if (!err) {
      // Past the last changing call: the commit went through.
      EXPECT_GT(step, 4);
      EXPECT_EQ(Entries(*db.value, "b").size(), before.size() + 59);
      break;
    }
    io->Disarm();
    kinds.insert(io->last);
    EXPECT_NE(err.message().find("Input/output error"), std::string::npos) << err.message();
    // The open store is at the last commit and works on.
    EXPECT_EQ(Entries(*db.value, "b"), before);
    ExpectSound(*db.value);
    EXPECT_EQ(ReadFile(path).substr(0, 2 * 4096), meta_before) << "a meta page changed";
    ASSERT_FALSE(db.value->Update([](Tx& tx) { return tx.Bucket("b")->Put("after", "x"); }));
    ExpectSound(*db.value);
    ASSERT_FALSE(db.value->Close());
    // And so is the file.
    auto again = DB::Open(path, 0640, TestOptions());
    ASSERT_FALSE(again.err) << again.err.message();
    Content want = before;
    want.insert(std::lower_bound(want.begin(), want.end(), std::make_pair(std::string("after"), std::string())),
                {"after", "x"});
    EXPECT_EQ(Entries(*again.value, "b"), want);
    ExpectSound(*again.value);
    ASSERT_LT(step, 100);
  }
  // Growth (resize, sync, map), the page writes, both syncs and the meta write all failed once.
  for (const char* k : {"ftruncate", "fsync", "mmap", "pwrite", "fdatasync"}) EXPECT_TRUE(kinds.count(k)) << k;
}

TEST(FaultTest, GrowthErrorMessage) {
  TempDir dir;
  auto io = std::make_shared<FailingIO>();
  Options o = TestOptions();
  o.io = io;
  auto db = DB::Open(dir.Path("g.db"), 0640, o);
  ASSERT_FALSE(db.err);
  struct Case {
    const char* call;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"ftruncate", "mmap allocate error: file resize error: Input/output error"},
                                         {"fsync", "mmap allocate error: file sync error: Input/output error"},
                                         {"mmap", "mmap allocate error: mmap error: Input/output error"}}) {
    io->Arm(1, c.call);
    Error err = db.value->Update(BigChange);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(ErrorKind::kIOError)) << c.call;
    io->Disarm();
    ExpectSound(*db.value);
  }
  EXPECT_FALSE(db.value->Update(BigChange));
  ExpectSound(*db.value);
}

// A failing read of the first page of an existing file fails the open: the page size it
// holds would otherwise go unread and the file be mapped with a guessed one.
TEST(FaultTest, FailedFirstReadFailsTheOpen) {
  TempDir dir;
  const std::string path = dir.Path("r.db");
  {
    Options o = TestOptions();
    o.page_size = 8192;
    auto db = DB::Open(path, 0640, o);
    ASSERT_FALSE(db.err) << db.err.message();
    ASSERT_FALSE(db.value->Update([](Tx& tx) { return tx.CreateBucket("b").value->Put("k", "v"); }));
  }
  auto io = std::make_shared<FailingIO>();
  Options o = TestOptions();
  o.io = io;
  io->Arm(1, "pread");
  auto db = DB::Open(path, 0640, o);
  EXPECT_EQ(db.err.message(), "read error: Input/output error");
  EXPECT_TRUE(db.err.Is(ErrorKind::kIOError));
  EXPECT_EQ(db.value, nullptr);
  EXPECT_EQ(io->last, "pread");
  // The lock was given up: the file opens again, with its own page size.
  io->Disarm();
  auto again = DB::Open(path, 0640, o);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.value->PageSize(), 8192u);
  EXPECT_EQ(Entries(*again.value, "b"), (Content{{"k", "v"}}));
}

TEST(FaultTest, FailedCreationLeavesNoStore) {
  TempDir dir;
  auto io = std::make_shared<FailingIO>();
  io->Arm(1);
  Options o = TestOptions();
  o.io = io;
  auto db = DB::Open(dir.Path("c.db"), 0640, o);
  EXPECT_EQ(db.err.message(), "write error: Input/output error");
  EXPECT_TRUE(db.err.Is(ErrorKind::kIOError));
  EXPECT_EQ(db.value, nullptr);
}

}  // namespace
}  // namespace merovane::kvstore
