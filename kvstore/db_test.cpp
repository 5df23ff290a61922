// Store lifecycle and the messages of every operation: open, lock, growth, damaged files,
// transactions, buckets, puts and deletes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kvstore/internal.h"
#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;
constexpr size_t P = 4096;

// Opens or creates path with mode 0640. A failed open is reported with EXPECT rather than ASSERT,
// so the test goes on and gets the failed Result's value, a null pointer.
std::unique_ptr<DB> MustOpen(const std::string& path, Options o = TestOptions()) {
  auto db = DB::Open(path, 0640, o);
  EXPECT_FALSE(db.err) << db.err.message();
  return std::move(db.value);
}

// The newer of the two meta pages of a store file's bytes.
Meta NewestMeta(const std::string& file) {
  Meta m0 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()));
  Meta m1 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()) + P);
  // The copy with the larger txid is the last commit. When the txids are equal, the copy in page P
  // wins.
  return m0.txid > m1.txid ? m0 : m1;
}

// The root page of the first bucket of the top-level tree in a store file's bytes: the
// bucket's value starts with it. 0 (and a test failure) when the tree cannot be read.
uint64_t FirstBucketRoot(const std::string& file) {
  // Follows the newest meta to the top-level tree's root at byte m.root * P and decodes element 0,
  // the bucket first in name order. The first eight bytes of its value are read as that bucket's
  // root page id.
  const Meta m = NewestMeta(file);
  PageView top;
  Inode in;
  if (Error e = MakeTreeView(reinterpret_cast<const uint8_t*>(file.data()) + m.root * P, P, m.root, &top)) {
    // Returning 0 also stops callers that ASSERT_GE the result against 2.
    ADD_FAILURE() << e.message();
    return 0;
  }
  if (Error e = ReadElement(top, 0, &in)) {
    ADD_FAILURE() << e.message();
    return 0;
  }
  return Load64(reinterpret_cast<const uint8_t*>(in.value.data()));
}

TEST(DBTest, CreatesFileWithMode) {
  TempDir dir;
  // With umask 0 the new file's mode bits are exactly the 0640 MustOpen passes. The old mask is
  // restored at once so later tests keep it.
  mode_t old = umask(0);
  auto db = MustOpen(dir.Path("m.db"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.Path("m.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A new file is 32768 bytes, eight pages of P.
  EXPECT_EQ(st.st_size, 32768);
}

TEST(DBTest, OpenErrors) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<std::string()> make;  // writes the file, returns its path
    std::string want;
    ErrorKind kind;
  };
  // file_of builds a maker that creates a sound store under name, damages its bytes with change,
  // and writes them back. name and change are captured by value because the maker runs after
  // file_of has returned.
  auto file_of = [&](const std::string& name, std::function<void(std::string&)> change) {
    return [&dir, name, change]() {
      std::string path = dir.Path(name);
      {
        // The inner scope closes the store before its bytes are read, so the file is complete and
        // unlocked.
        auto db = DB::Open(path, 0640, TestOptions());
        EXPECT_FALSE(db.err);
      }
      std::string bytes = ReadFile(path);
      change(bytes);
      WriteFile(path, bytes);
      return path;
    };
  };
  // Each case uses a file of its own, so no damage leaks into another case. "one page only" keeps
  // 6000 bytes, more than one page P but less than the 8192 of two, and is still refused. In "free
  // list lists page 1" a free page id of 1 is refused as out of range.
  std::vector<Case> cases = {
      {"missing folder", [&] { return dir.Path("no/such.db"); }, "open " + dir.Path("no/such.db") + ": No such file or directory",
       ErrorKind::kIOError},
      {"page 0 wrong magic", file_of("a.db", [](std::string& b) { b[16] = 0; }), "meta0 error: invalid database",
       ErrorKind::kCorruption},
      {"page 1 wrong magic", file_of("b.db", [](std::string& b) { b[P + 16] = 0; }), "meta1 error: invalid database",
       ErrorKind::kCorruption},
      {"page 0 version 1", file_of("c.db", [](std::string& b) { b[20] = 1; }), "meta0 error: version mismatch",
       ErrorKind::kCorruption},
      {"page 1 bad checksum", file_of("d.db", [](std::string& b) { b[P + 72] = 1; }), "meta1 error: checksum error",
       ErrorKind::kCorruption},
      {"one page only", file_of("e.db", [](std::string& b) { b.resize(6000); }), "file size too small", ErrorKind::kCorruption},
      {"short file", file_of("f.db", [](std::string& b) { b.resize(100); }), "file size too small", ErrorKind::kCorruption},
      {"root beyond mark", file_of("g.db", [](std::string& b) { b[P + 32] = 9; }), "meta1 error: root page 9 out of range",
       ErrorKind::kCorruption},
      {"free list not a free list", file_of("h.db", [](std::string& b) { b[2 * P + 8] = 2; }),
       "page 2: not a free-list page (flags 0x2)", ErrorKind::kCorruption},
      {"free list lists page 1", file_of("i.db", [](std::string& b) { b[2 * P + 10] = 1; b[2 * P + 16] = 1; }),
       "page 2: free page id 1 out of range", ErrorKind::kCorruption},
  };
  // Every case must fail with both the exact message and the kind, and must hand back no DB.
  for (const Case& c : cases) {
    std::string path = c.make();
    auto db = DB::Open(path, 0640, TestOptions());
    EXPECT_EQ(db.err.message(), c.want) << c.name;
    EXPECT_EQ(db.err.kind(), c.kind) << c.name;
    EXPECT_EQ(db.value, nullptr) << c.name;
  }
}

TEST(DBTest, ExistingFileGrowsToMappingSize) {
  TempDir dir;
  std::string path = dir.Path("g.db");
  { auto db = MustOpen(path); }
  std::string bytes = ReadFile(path);
  // 40000 bytes is about 9.8 pages, not a multiple of P. Reopening must extend the file to 65536
  // bytes and leave the store sound.
  bytes.resize(40000, '\0');
  WriteFile(path, bytes);
  auto db = MustOpen(path);
  EXPECT_EQ(ReadFile(path).size(), 65536u);
  ExpectSound(*db);
}

TEST(DBTest, SecondProcessTimesOut) {
  TempDir dir;
  std::string path = dir.Path("l.db");
  // The parent holds the file's exclusive lock for the rest of the test.
  auto db = MustOpen(path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child opens the file anew, so its lock request comes from a new open file description. It
  // conflicts with the parent's flock rather than sharing the inherited one.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    auto other = DB::Open(path, 0640, TestOptions());
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Report format: the error message, a newline, then the elapsed milliseconds.
    std::string report = other.err.message() + "\n" + std::to_string(ms);
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    // _exit ends the child without exit handlers or static destructors, leaving the gtest state
    // and the DB copy inherited through fork untouched.
    _exit(0);
  }
  // Closing the parent's own write end lets read return 0 once the child exits. Without it the
  // loop below would block forever.
  close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  // The child's open must fail with "timeout" only after at least 1000 ms of waiting.
  ASSERT_EQ(report.substr(0, report.find('\n')), "timeout");
  long ms = std::stol(report.substr(report.find('\n') + 1));
  EXPECT_GE(ms, 1000) << "gave up before the lock timeout";
  // Once the holder closes, the file opens.
  ASSERT_FALSE(db->Close());
  auto again = DB::Open(path, 0640, TestOptions());
  EXPECT_FALSE(again.err) << again.err.message();
}

TEST(DBTest, ReadOnlySharesTheLockAndRefusesWrites) {
  TempDir dir;
  std::string path = dir.Path("r.db");
  { auto db = MustOpen(path); }
  Options o = TestOptions();
  o.read_only = true;
  // Two read-only opens of one file in one process both succeed under shared locks. Two exclusive
  // flocks from separate opens would conflict.
  auto a = MustOpen(path, o);
  auto b = MustOpen(path, o);
  // A write Begin and Update in a read-only store fail with kInvalidArgument before any function
  // runs. The other handle, b, still reads.
  EXPECT_EQ(a->Begin(true).err.message(), "database is in read-only mode");
  EXPECT_TRUE(a->Begin(true).err.Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(a->Update([](Tx&) { return Error(); }).message(), "database is in read-only mode");
  EXPECT_FALSE(b->View([](Tx&) { return Error(); }));
}

TEST(DBTest, ClosedStore) {
  TempDir dir;
  auto db = MustOpen(dir.Path("c.db"));
  // Close succeeds here and again at the end, since closing a closed store does nothing. In
  // between, every Begin, and View and Update through it, fails with "database not open".
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(db->Begin(false).err.message(), "database not open");
  EXPECT_EQ(db->Begin(true).err.message(), "database not open");
  EXPECT_TRUE(db->Begin(false).err.Is(ErrorKind::kInvalidArgument));
  EXPECT_TRUE(db->Begin(true).err.Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(db->View([](Tx&) { return Error(); }).message(), "database not open");
  EXPECT_EQ(db->Update([](Tx&) { return Error(); }).message(), "database not open");
  EXPECT_FALSE(db->Close());
}

TEST(DBTest, OperationMessages) {
  TempDir dir;
  auto db = MustOpen(dir.Path("t.db"));
  // Sets up the state every case starts from: bucket "b" holding the plain value "plain" and the
  // nested bucket "nested".
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (b.err) return b.err;
    if (Error e = b.value->Put("plain", "v")) return e;
    return b.value->CreateBucket("nested").err;
  }));
  // 32768 bytes is the largest key accepted and 32769 the smallest refused, so the pair pins the
  // limit from both sides.
  std::string big_key(32769, 'k');
  std::string max_key(32768, 'k');
  static const char one = 'x';
  // A view of 2147483647 bytes over one char. Put must refuse it by its length alone, since
  // reading past that char would leave the object.
  std::string_view huge(&one, 2147483647);  // only its length is looked at
  struct Case {
    std::string name;
    std::function<Error(Tx&)> op;
    std::string want;
    // Success cases keep kUnknown, the kind an empty Error reports.
    ErrorKind kind = ErrorKind::kUnknown;  // kUnknown: success
  };
  constexpr ErrorKind kInvalid = ErrorKind::kInvalidArgument;
  // in_b turns an operation on bucket "b" into an operation on the transaction. It relies on "b"
  // existing from the setup.
  auto in_b = [](std::function<Error(Bucket&)> f) { return [f](Tx& tx) { return f(*tx.Bucket("b")); }; };
  std::vector<Case> cases = {
      {"empty key", in_b([](Bucket& b) { return b.Put("", "v"); }), "key required", kInvalid},
      {"key too large", in_b([&](Bucket& b) { return b.Put(big_key, "v"); }), "key too large", kInvalid},
      {"largest key", in_b([&](Bucket& b) { return b.Put(max_key, "v"); }), ""},
      {"value too large", in_b([&](Bucket& b) { return b.Put("k", huge); }), "value too large", kInvalid},
      {"put on a bucket", in_b([](Bucket& b) { return b.Put("nested", "v"); }), "incompatible value", kInvalid},
      {"delete a bucket key", in_b([](Bucket& b) { return b.Delete("nested"); }), "incompatible value", kInvalid},
      {"delete absent key", in_b([](Bucket& b) { return b.Delete("absent"); }), ""},
      {"empty bucket name", [](Tx& tx) { return tx.CreateBucket("").err; }, "bucket name required", kInvalid},
      {"empty name if absent", [](Tx& tx) { return tx.CreateBucketIfNotExists("").err; }, "bucket name required", kInvalid},
      {"bucket name too large", [&](Tx& tx) { return tx.CreateBucket(big_key).err; }, "key too large", kInvalid},
      {"bucket exists", [](Tx& tx) { return tx.CreateBucket("b").err; }, "bucket already exists", ErrorKind::kAlreadyExists},
      {"nested bucket exists", in_b([](Bucket& b) { return b.CreateBucket("nested").err; }), "bucket already exists",
       ErrorKind::kAlreadyExists},
      {"exists, if absent", [](Tx& tx) { return tx.CreateBucketIfNotExists("b").err; }, ""},
      {"nested exists, if absent", in_b([](Bucket& b) { return b.CreateBucketIfNotExists("nested").err; }), ""},
      {"bucket over a value", in_b([](Bucket& b) { return b.CreateBucket("plain").err; }), "incompatible value", kInvalid},
      {"if absent over a value", in_b([](Bucket& b) { return b.CreateBucketIfNotExists("plain").err; }), "incompatible value",
       kInvalid},
      {"delete missing bucket", [](Tx& tx) { return tx.DeleteBucket("zz"); }, "bucket not found", ErrorKind::kNotFound},
      {"delete a value as bucket", in_b([](Bucket& b) { return b.DeleteBucket("plain"); }), "incompatible value", kInvalid},
  };
  // Each case runs in a fresh write transaction and is rolled back. So "largest key" leaves no key
  // behind, and "bucket exists" still meets the "b" made above. The rollback must also come before
  // the next Begin(true): a second writer would wait for this one forever on the same thread.
  for (const Case& c : cases) {
    auto tx = db->Begin(true);
    ASSERT_FALSE(tx.err);
    Error err = c.op(*tx.value);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_FALSE(tx.value->Rollback());
  }
  // Lookups that find nothing.
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    // Lookups that find nothing return nullptr or an empty optional, never an error.
    Bucket* b = tx.Bucket("b");
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(b->Nested("plain"), nullptr);
    EXPECT_NE(b->Nested("nested"), nullptr);
    EXPECT_FALSE(b->Get("nested")) << "a nested bucket has no value";
    EXPECT_FALSE(b->Get("absent"));
    EXPECT_EQ(b->Get("plain").value_or("?"), "v");
    EXPECT_EQ(tx.Bucket("zz"), nullptr);
    // ForEach lists "nested" before "plain" in bytewise order and marks the nested bucket by a
    // null data pointer.
    std::vector<std::pair<std::string, bool>> seen;
    EXPECT_FALSE(b->ForEach([&](std::string_view k, std::string_view v) {
      seen.emplace_back(std::string(k), v.data() == nullptr);
      return Error();
    }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"nested", true}, {"plain", false}}));
    // Writes in a read transaction.
    EXPECT_EQ(b->Put("k", "v").message(), "tx not writable");
    EXPECT_EQ(b->Delete("k").message(), "tx not writable");
    EXPECT_EQ(tx.CreateBucket("c").err.message(), "tx not writable");
    EXPECT_EQ(tx.DeleteBucket("b").message(), "tx not writable");
    EXPECT_EQ(tx.Commit().message(), "tx not writable");
    EXPECT_TRUE(b->Put("k", "v").Is(ErrorKind::kInvalidArgument));
    EXPECT_TRUE(tx.Commit().Is(ErrorKind::kInvalidArgument));
    return {};
  }));
  // An ended transaction.
  auto tx = db->Begin(true);
  ASSERT_FALSE(tx.err);
  Bucket* b = tx.value->Bucket("b");
  ASSERT_FALSE(tx.value->Commit());
  EXPECT_EQ(tx.value->Commit().message(), "tx closed");
  EXPECT_EQ(tx.value->Rollback().message(), "tx closed");
  EXPECT_EQ(b->Put("k", "v").message(), "tx closed");
  EXPECT_EQ(b->Delete("k").message(), "tx closed");
  EXPECT_EQ(b->ForEach([](std::string_view, std::string_view) { return Error(); }).message(), "tx closed");
  EXPECT_EQ(tx.value->CreateBucket("x").err.message(), "tx closed");
  EXPECT_TRUE(tx.value->Commit().Is(ErrorKind::kInvalidArgument));
  EXPECT_TRUE(b->Put("k", "v").Is(ErrorKind::kInvalidArgument));
  EXPECT_FALSE(b->Get("plain"));
  // A read transaction ends at its first Rollback; a second Rollback reports "tx closed".
  auto rtx = db->Begin(false);
  ASSERT_FALSE(rtx.err);
  EXPECT_FALSE(rtx.value->Rollback());
  EXPECT_EQ(rtx.value->Rollback().message(), "tx closed");
}

// Tx::Err keeps damage found in the file only: an error a ForEach visitor returns is passed
// back to the caller but does not mark the transaction, whatever its kind or wording.
TEST(DBTest, VisitorErrorsAreNotDamage) {
  TempDir dir;
  auto db = MustOpen(dir.Path("v.db"));
  // One entry makes the bucket visitor run at least once; the top-level visitor runs for "b".
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("b").value->Put("k", "v"); }));
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    Error err = tx.Bucket("b")->ForEach([](std::string_view, std::string_view) {
      // The visitor's error has the kind and "page N:" shape of damage. It must still come back
      // unchanged while Tx::Err stays empty.
      return Error::Corruption("page 7: the visitor's own record is bad");
    });
    EXPECT_EQ(err.message(), "page 7: the visitor's own record is bad");
    EXPECT_FALSE(tx.Err()) << tx.Err().message();
    err = tx.ForEach([](std::string_view, Bucket&) { return Error::Corruption("page 8: also the visitor's"); });
    EXPECT_EQ(err.message(), "page 8: also the visitor's");
    EXPECT_FALSE(tx.Err()) << tx.Err().message();
    return {};
  }));
}

TEST(DBTest, RunnersCommitOrDiscard) {
  TempDir dir;
  std::string path = dir.Path("u.db");
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error { return tx.CreateBucket("b").value->Put("k", "1"); }));
  // A byte copy of the file as of the first commit, compared after the failing Update.
  std::string before = ReadFile(path);
  // A failing function: its changes vanish and no byte of the file changes.
  Error err = db->Update([](Tx& tx) -> Error {
    EXPECT_FALSE(tx.Bucket("b")->Put("k", "2"));
    EXPECT_FALSE(tx.Bucket("b")->Put("other", "x"));
    EXPECT_FALSE(tx.CreateBucket("c").err);
    // This error comes back from Update unchanged; the file and the entries stay as they were.
    return Error("Already found in store");
  });
  EXPECT_EQ(err.message(), "Already found in store");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Entries(*db, "b"), (std::vector<std::pair<std::string, std::string>>{{"k", "1"}}));
  // View returns fn's error as it is.
  EXPECT_EQ(db->View([](Tx&) { return Error("from view"); }).message(), "from view");
  // Changes are seen within their own transaction.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    EXPECT_FALSE(b->Put("k", "3"));
    EXPECT_EQ(b->Get("k").value_or("?"), "3");
    EXPECT_FALSE(b->Delete("k"));
    EXPECT_FALSE(b->Get("k"));
    EXPECT_FALSE(b->Put("k", "4"));
    return {};
  }));
  EXPECT_EQ(Entries(*db, "b"), (std::vector<std::pair<std::string, std::string>>{{"k", "4"}}));
  // An exception in the function rolls back too.
  EXPECT_THROW((void)db->Update([](Tx& tx) -> Error {
    EXPECT_FALSE(tx.Bucket("b")->Put("k", "5"));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Entries(*db, "b"), (std::vector<std::pair<std::string, std::string>>{{"k", "4"}}));
  ExpectSound(*db);
}

TEST(DBTest, EmptyCommitWritesFreeListAndMeta) {
  TempDir dir;
  std::string path = dir.Path("e.db");
  auto db = MustOpen(path);
  // Even a commit that changes nothing writes a free list and a meta. A new file keeps its free
  // list on page 2, as the OpenErrors damage cases show. The first commit does not reuse page 2,
  // so the new free list goes to page 4 and pgid becomes 5. The next commit takes the freed page
  // 2.
  ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
  std::string file = ReadFile(path);
  Meta m0 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()));
  EXPECT_EQ(m0.txid, 2u);
  EXPECT_EQ(m0.root, 3u);
  EXPECT_EQ(m0.freelist, 4u);
  EXPECT_EQ(m0.pgid, 5u);
  ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
  file = ReadFile(path);
  // txid 2 went to meta page 0 and txid 3 goes to page P, so the two copies alternate.
  Meta m1 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()) + P);
  EXPECT_EQ(m1.txid, 3u);
  EXPECT_EQ(m1.freelist, 2u) << "the first free page is reused";
  ExpectSound(*db);
}

TEST(DBTest, DeletingAbsentKeyRewritesThePath) {
  TempDir dir;
  std::string path = dir.Path("d.db");
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    // Ten 200-byte values, 2000 bytes in all. The ASSERT_GE below checks that the bucket has a
    // root page of its own, at id 2 or beyond.
    for (int i = 0; i < 10; i++) EXPECT_FALSE(b.value->Put("key" + std::to_string(i), std::string(200, 'v')));
    return {};
  }));
  // root_of_b first reads the bucket through a View, then takes the root id from the file's bytes.
  auto root_of_b = [&]() {
    EXPECT_FALSE(db->View([&](Tx& tx) -> Error {
      EXPECT_FALSE(tx.ForEach([&](std::string_view, Bucket&) { return Error(); }));
      Bucket* top = tx.Bucket("b");
      EXPECT_NE(top, nullptr);
      return {};
    }));
    return FirstBucketRoot(ReadFile(path));
  };
  uint64_t before = root_of_b();
  ASSERT_GE(before, 2u);
  // Deleting an absent key is no error, yet the commit still writes the bucket's root anew: the
  // root id changes while all ten entries remain.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error { return tx.Bucket("b")->Delete("absent"); }));
  uint64_t after = root_of_b();
  EXPECT_NE(after, before);
  EXPECT_EQ(Entries(*db, "b").size(), 10u);
  ExpectSound(*db);
}

TEST(DBTest, ReaderPagesAreNotReused) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 50; i++) EXPECT_FALSE(b.value->Put("key" + std::to_string(i), std::string(300, 'a')));
    return {};
  }));
  // Free pages that the commits below could take: they must take those, never the reader's.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error { return tx.CreateBucket("room").value->Put("big", std::string(4 << 20, 'r')); }));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error { return tx.DeleteBucket("room"); }));
  // The reader begins after those frees. The pages of "b" in its snapshot must not be overwritten
  // while it is open.
  auto reader = db->Begin(false);
  ASSERT_FALSE(reader.err);
  std::vector<std::pair<std::string, std::string>> snapshot;
  EXPECT_FALSE(reader.value->Bucket("b")->ForEach([&](std::string_view k, std::string_view v) {
    snapshot.emplace_back(std::string(k), std::string(v));
    return Error();
  }));
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      // Round r rewrites every (1 + r % 3)-th key with 300 bytes of 'b' + r % 20. Round 0 writes
      // 'b' to all 50 keys; round 1 writes 'c' to the even keys.
      for (int i = 0; i < 50; i += 1 + round % 3) EXPECT_FALSE(b->Put("key" + std::to_string(i), std::string(300, 'b' + round % 20)));
      // Rounds 0, 4, 8, 12 and 16 delete key0, key4, key8, key12 and key16.
      if (round % 4 == 0) {
        EXPECT_FALSE(b->Delete("key" + std::to_string(round)));
      }
      return {};
    }));
  }
  std::vector<std::pair<std::string, std::string>> now;
  ASSERT_FALSE(reader.value->Bucket("b")->ForEach([&](std::string_view k, std::string_view v) {
    now.emplace_back(std::string(k), std::string(v));
    return Error();
  }));
  // The reader still sees its snapshot byte for byte, and Check finds nothing wrong in its pages.
  EXPECT_EQ(now, snapshot);
  EXPECT_EQ(Check(*reader.value), std::vector<std::string>{});
  ASSERT_FALSE(reader.value->Rollback());
  ExpectSound(*db);
}

TEST(DBTest, GrowthWhileThisThreadHoldsAReader) {
  TempDir dir;
  auto db = MustOpen(dir.Path("g.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("b").value->Put("k", "before"); }));
  auto reader = db->Begin(false);
  ASSERT_FALSE(reader.err);
  Bucket* b = reader.value->Bucket("b");
  ASSERT_NE(b, nullptr);
  // seen points into the reader's snapshot, not into a copy, so those bytes must stay readable
  // while later commits grow the file.
  std::string_view seen = *b->Get("k");
  // Commits that grow the file several times over do not wait for the reader.
  for (int i = 0; i < 4; i++)
    ASSERT_FALSE(db->Update([&](Tx& tx) { return tx.Bucket("b")->Put("big" + std::to_string(i), std::string(300000, 'x')); }));
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.Bucket("b")->Put("k", "after"); }));
  EXPECT_EQ(seen, "before");
  EXPECT_EQ(b->Get("k").value_or(""), "before");
  EXPECT_FALSE(b->Get("big0"));
  EXPECT_EQ(Check(*reader.value), std::vector<std::string>{});
  ASSERT_FALSE(reader.value->Rollback());
  // Five entries: "k" and "big0" to "big3".
  EXPECT_EQ(Entries(*db, "b").size(), 5u);
  // Close with a reader still open: the reader keeps its snapshot until it ends.
  auto late = db->Begin(false);
  ASSERT_FALSE(late.err);
  Bucket* lb = late.value->Bucket("b");
  // Close returns while late is open, and late still reads "after" from its snapshot.
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(lb->Get("k").value_or(""), "after");
  EXPECT_FALSE(late.value->Rollback());
}

TEST(DBTest, NestedBucketsAndDeleteBucket) {
  TempDir dir;
  std::string path = dir.Path("n.db");
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto a = tx.CreateBucket("a");
    auto inner = a.value->CreateBucket("inner");
    if (inner.err) return inner.err;
    // 200 values of 100 bytes, about 20000 bytes, so the inner bucket's tree spans several pages
    // of P.
    for (int i = 0; i < 200; i++) EXPECT_FALSE(inner.value->Put("k" + std::to_string(i), std::string(100, 'x')));
    EXPECT_FALSE(a.value->Put("plain", "p"));
    EXPECT_FALSE(tx.CreateBucket("z").value->Put("k", "v"));
    return {};
  }));
  ExpectSound(*db);
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    Bucket* inner = tx.Bucket("a")->Nested("inner");
    EXPECT_NE(inner, nullptr);
    if (inner) {
      EXPECT_EQ(inner->Get("k7").value_or(""), std::string(100, 'x'));
    }
    return {};
  }));
  // DeleteBucket("a") takes the nested bucket with it. Afterwards "a" has no entries, "z" keeps
  // its one, and ExpectSound checks the result.
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error { return tx.DeleteBucket("a"); }));
  ExpectSound(*db);
  EXPECT_TRUE(Entries(*db, "a").empty());
  EXPECT_EQ(Entries(*db, "z").size(), 1u);
  // reset closes the store; reopening the same file checks that the committed state also reads
  // back sound.
  db.reset();
  auto again = MustOpen(path);
  ExpectSound(*again);
}

// The bytes of a new store file at path whose bucket "b" holds the given keys, each with a
// 100-byte value.
std::string BucketFileBytes(const std::string& path, const std::vector<std::string>& keys) {
  {
    // The store closes at the end of the inner scope, before the file is read.
    auto db = MustOpen(path);
    EXPECT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (b.err) return b.err;
      for (const std::string& k : keys) EXPECT_FALSE(b.value->Put(k, std::string(100, 'v')));
      return {};
    }));
  }
  return ReadFile(path);
}

// Bytes written over a store file at an offset, and the message of the damage they make.
struct Damage {
  // Case name, also used for the damaged file's name.
  std::string name;
  // Byte offset in the file where the damage starts.
  size_t offset;
  // Bytes written over the same number of bytes at offset.
  std::string bytes;
  // Expected error message.
  std::string want;
};

// Opens, in dir, a copy of a store file's bytes with d written over them.
std::unique_ptr<DB> OpenDamaged(TempDir& dir, std::string bytes, const Damage& d) {
  // bytes is a copy, so each case damages a fresh undamaged file. Replacing d.bytes.size() bytes
  // with as many overwrites in place without changing the file size.
  bytes.replace(d.offset, d.bytes.size(), d.bytes);
  const std::string path = dir.Path(d.name + ".db");
  WriteFile(path, bytes);
  // Open must succeed; the damage shows only once the tree page is read.
  return MustOpen(path);
}

TEST(DBTest, DamagedTreePagesGiveErrorsNamingThePage) {
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 20; i++) keys.push_back("key" + std::to_string(i));
  const std::string bytes = BucketFileBytes(dir.Path("base.db"), keys);
  // The root of bucket "b", taken to be a single leaf page for these 20 entries, is the page every
  // case damages.
  const uint64_t leaf = FirstBucketRoot(bytes);
  ASSERT_GE(leaf, 2u);
  std::string page = "page " + std::to_string(leaf) + ": ";
  // "position" writes 16 + 16 * 5 + 4 = 100 bytes into the page.
  std::vector<Damage> cases = {
      {"flags", leaf * P + 8, Le16(0x10), page + "not a branch or leaf page (flags 0x10)"},
      {"count", leaf * P + 10, Le16(300), page + "element array runs past the page"},
      {"position", leaf * P + 16 + 16 * 5 + 4, Le32(100000), page + "element 5 lies outside the page"},
      {"empty key", leaf * P + 16 + 8, Le32(0), page + "element 0 has an empty key"},
      {"overflow", leaf * P + 12, Le32(1000), page + "overflow runs past the high-water mark"},
      {"header id", leaf * P, Le64(leaf + 1), page + "header names page " + std::to_string(leaf + 1)},
  };
  for (const Damage& c : cases) {
    auto db = OpenDamaged(dir, bytes, c);
    ASSERT_NE(db, nullptr) << c.name;
    // The damage is met by Get, which keeps it in Tx::Err for the runner to return, or by ForEach,
    // which returns it. Either way the message must begin with "page <leaf>: ".
    Error err = db->View([](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      if (!b) return Error("no bucket");
      (void)b->Get("key7");
      (void)b->Get("key19");
      return b->ForEach([](std::string_view, std::string_view) { return Error(); });
    });
    EXPECT_EQ(err.message().substr(0, page.size()), page) << c.name << ": " << err.message();
    EXPECT_TRUE(err.Is(ErrorKind::kCorruption)) << c.name;
    // For "position" only the page prefix of the message is compared.
    if (c.name != "position") {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
    // A write meets the same damage: the Update fails naming the same page.
    err = db->Update([](Tx& tx) { return tx.Bucket("b")->Put("key7", "new"); });
    EXPECT_EQ(err.message().substr(0, page.size()), page) << c.name << ": " << err.message();
    EXPECT_TRUE(err.Is(ErrorKind::kCorruption)) << c.name;
    // Check reports at least one problem for every case.
    EXPECT_FALSE(db->View([&](Tx& tx) {
      EXPECT_FALSE(Check(tx).empty()) << c.name;
      return Error();
    }));
  }
}

// Damage in a branch page of a bucket's tree, met by a Get in a read transaction: the lookup
// finds nothing and the runner returns the damage, naming the page.
TEST(DBTest, DamagedBranchPagesGiveErrorsNamingThePage) {
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 100; i++) {
    char k[8];
    // "key" plus three digits is 6 chars and the NUL, which fits in 8. Zero padding makes bytewise
    // order follow the number, so key000 is the first key and its lookup starts at the branch's
    // first element.
    std::snprintf(k, sizeof k, "key%03d", i);
    keys.push_back(k);
  }
  const std::string bytes = BucketFileBytes(dir.Path("branch.db"), keys);
  const Meta m = NewestMeta(bytes);
  const uint64_t root = FirstBucketRoot(bytes);
  ASSERT_GE(root, 2u);
  {
    PageView branch;
    // Makes sure the bucket root really is a branch with at least two elements before damaging it.
    ASSERT_FALSE(MakeTreeView(reinterpret_cast<const uint8_t*>(bytes.data()) + root * P, P, root, &branch));
    ASSERT_FALSE(branch.is_leaf());
    ASSERT_GE(branch.count, 2u);
  }
  const std::string page = "page " + std::to_string(root) + ": ";
  const std::vector<Damage> cases = {
      {"own page", root * P + 16 + 8, Le64(root), page + "branch element points at its own page"},
      {"no elements", root * P + 10, Le16(0), page + "empty branch page"},
      {"empty key", root * P + 16 + 4, Le32(0), page + "element 0 has an empty key"},
      {"key outside", root * P + 16, Le32(100000), page + "element 0 lies outside the page"},
      {"child past the end", root * P + 16 + 8, Le64(m.pgid),
       "page " + std::to_string(m.pgid) + ": beyond the high-water mark " + std::to_string(m.pgid)},
  };
  for (const Damage& c : cases) {
    auto db = OpenDamaged(dir, bytes, c);
    ASSERT_NE(db, nullptr) << c.name;
    bool found = true;
    // fn returns no error, so the runner's error is the damage that Get left in Tx::Err; Get
    // itself must find nothing.
    Error err = db->View([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      if (!b) return Error("no bucket");
      found = b->Get("key000").has_value();
      return {};
    });
    EXPECT_FALSE(found) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(err.Is(ErrorKind::kCorruption)) << c.name;
  }
}

// A read transaction hands out one object per bucket, however it is asked for, and tells the
// buckets apart by their names as stored, not by the caller's bytes (here one string that
// first holds one name, then the other).
TEST(DBTest, ReadTransactionOpensEachBucketOnce) {
  TempDir dir;
  auto db = MustOpen(dir.Path("once.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    for (const char* name : {"a", "b"}) {
      auto b = tx.CreateBucket(name);
      if (b.err) return b.err;
      if (Error e = b.value->Put("k", std::string("in ") + name)) return e;
    }
    auto n = tx.Bucket("a")->CreateBucket("n");
    if (n.err) return n.err;
    return n.value->Put("k", "in a/n");
  }));
  ASSERT_FALSE(db->View([](Tx& tx) -> Error {
    // After name changes from "a" to "b", a must still be bucket "a": its Get reads "in a".
    std::string name = "a";
    Bucket* a = tx.Bucket(name);
    name = "b";
    Bucket* b = tx.Bucket(name);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    if (!a || !b) return {};
    // Different buckets are different objects. Asking again, by literal, returns the same pointer
    // each time.
    EXPECT_NE(a, b);
    EXPECT_EQ(tx.Bucket("a"), a);
    EXPECT_EQ(tx.Bucket("b"), b);
    EXPECT_EQ(a->Get("k"), "in a");
    EXPECT_EQ(b->Get("k"), "in b");
    Bucket* n = a->Nested("n");
    EXPECT_NE(n, nullptr);
    EXPECT_EQ(a->Nested("n"), n);
    if (n) {
      EXPECT_EQ(n->Get("k"), "in a/n");
    }
    // "n" exists only under "a". "c" names nothing, and "k" is a key inside the buckets but no
    // top-level name.
    EXPECT_EQ(b->Nested("n"), nullptr);
    EXPECT_EQ(tx.Bucket("c"), nullptr);
    EXPECT_EQ(tx.Bucket("k"), nullptr);
    return {};
  }));
}

}  // namespace
}  // namespace merovane::kvstore
