#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "common/temp_dir.h"
#include "kvstore/db.h"

namespace merovane::store {
namespace {

// A record kind for the tests: the key is a field of its own, and validation and the bucket
// name can be set per record.
struct Note : Model {
  std::string bucket = "notes";
  std::string invalid;  // the validation error, when not empty
  std::string key, text;

  Note() = default;
  Note(std::string k, std::string t) : key(std::move(k)), text(std::move(t)) {}

  std::string Bucket() const override { return bucket; }
  std::string Identifier() override { return key; }
  Error Validate() const override { return invalid.empty() ? Error() : Error(invalid); }
  valuecodec::Record Fields() override { return {"Note", {{"Key", &key}, {"Text", &text}}}; }
  std::unique_ptr<Model> NewEmpty() const override {
    auto n = std::make_unique<Note>();
    n->bucket = bucket;
    return n;
  }
};

// The same kind as written by another version of the program: one field more.
struct WideNote : Note {
  std::string extra;
  using Note::Note;
  valuecodec::Record Fields() override {
    return {"Note", {{"Key", &key}, {"Extra", &extra}, {"Text", &text}}};
  }
};

// And one field less.
struct NarrowNote : Note {
  using Note::Note;
  valuecodec::Record Fields() override { return {"Note", {{"Key", &key}}}; }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/store.db";
    Error err = Open(path_);
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    Close();
  }

  // Runs fn on the file through the key/value store directly, with the model store closed.
  void WithRawStore(const std::function<Error(kvstore::Tx&)>& fn, bool write) {
    ASSERT_FALSE(Close());
    kvstore::Options options;
    options.lock_timeout = std::chrono::seconds(1);
    auto db = kvstore::DB::Open(path_, 0640, options);
    ASSERT_FALSE(db.err) << db.err.message();
    Error err = write ? db.value->Update(fn) : db.value->View(fn);
    EXPECT_FALSE(err) << err.message();
    ASSERT_FALSE(db.value->Close());
    ASSERT_FALSE(Open(path_));
  }

  bool BucketExists(const std::string& name) {
    bool exists = false;
    WithRawStore(
        [&](kvstore::Tx& tx) {
          exists = tx.Bucket(name) != nullptr;
          return Error();
        },
        false);
    return exists;
  }

  merovane::testing::TempDir tmp_;  // removed with its files after the test
  std::string dir_;
  std::string path_;
};

TEST_F(StoreTest, GetOnNewFileFindsNothing) {
  Note n;
  GetResult got = Get("k", n);
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(got.err) << got.err.message();

  Note stored("a", "text");
  ASSERT_FALSE(Insert(stored));
  Note other;
  got = Get("b", other);
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(other.key, "");
}

TEST_F(StoreTest, GetAllWithoutBucketIsEmpty) {
  auto all = GetAll(Note());
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.value.empty());
}

TEST_F(StoreTest, InsertGetUpdateDelete) {
  Note n("k", "first");
  ASSERT_FALSE(Insert(n));
  Note got;
  GetResult r = Get("k", got);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got.key, "k");
  EXPECT_EQ(got.text, "first");

  Note changed("k", "second");
  ASSERT_FALSE(Update(changed));
  Note again;
  ASSERT_TRUE(Get("k", again).found);
  EXPECT_EQ(again.text, "second");

  ASSERT_FALSE(Delete(changed));
  Note gone;
  r = Get("k", gone);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(BucketExists("notes"));
}

TEST_F(StoreTest, InsertTwiceKeepsTheFirstValue) {
  Note first("k", "first");
  ASSERT_FALSE(Insert(first));
  Note second("k", "second");
  EXPECT_EQ(Insert(second).message(), "Already found in store");
  Note got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.text, "first");
}

TEST_F(StoreTest, UpdateOfMissingRecordCreatesNoBucket) {
  Note n("k", "text");
  EXPECT_EQ(Update(n).message(), "Not found in store");
  EXPECT_FALSE(BucketExists("notes"));
}

TEST_F(StoreTest, DeleteOfMissingRecordLeavesAnEmptyBucket) {
  Note n("k", "text");
  EXPECT_FALSE(Delete(n));
  EXPECT_TRUE(BucketExists("notes"));
  auto all = GetAll(Note());
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.value.empty());
}

TEST_F(StoreTest, ValidationComesFirst) {
  Note stored("k", "text");
  ASSERT_FALSE(Insert(stored));

  Note bad("k", "other");
  bad.invalid = "not valid";
  EXPECT_EQ(Delete(bad).message(), "not valid");
  EXPECT_EQ(Update(bad).message(), "not valid");
  EXPECT_EQ(Insert(bad).message(), "not valid");
  Note got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.text, "text");
}

TEST_F(StoreTest, GetAllInKeyOrder) {
  for (const char* key : {"b", "a10", "a1"}) {
    Note n(key, std::string("text ") + key);
    ASSERT_FALSE(Insert(n));
  }
  Note other("zz", "elsewhere");
  other.bucket = "others";
  ASSERT_FALSE(Insert(other));

  auto all = GetAll(Note());
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value.size(), 3u);
  std::vector<std::string> keys;
  for (auto& m : all.value) {
    auto& n = dynamic_cast<Note&>(*m);
    EXPECT_EQ(n.text, "text " + n.key);
    keys.push_back(n.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a10", "b"}));
}

TEST_F(StoreTest, StoredFieldsTheRecordLacksOrHasInAddition) {
  WideNote wide("w", "wide text");
  wide.extra = "extra";
  ASSERT_FALSE(Insert(wide));
  NarrowNote narrow("n", "never stored");
  ASSERT_FALSE(Insert(narrow));

  Note w;
  GetResult r = Get("w", w);
  ASSERT_TRUE(r.found);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(w.key, "w");
  EXPECT_EQ(w.text, "wide text");

  Note n;
  r = Get("n", n);
  ASSERT_TRUE(r.found);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(n.key, "n");
  EXPECT_EQ(n.text, "");

  auto all = GetAll(Note());
  ASSERT_FALSE(all.err) << all.err.message();
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(dynamic_cast<Note&>(*all.value[0]).text, "");
  EXPECT_EQ(dynamic_cast<Note&>(*all.value[1]).text, "wide text");
}

TEST_F(StoreTest, UndecodableValue) {
  Note good("a", "fine");
  ASSERT_FALSE(Insert(good));
  WithRawStore(
      [](kvstore::Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("notes");
        if (b.err) return b.err;
        return b.value->Put("b", "\x09garb");
      },
      true);

  Note n;
  GetResult r = Get("b", n);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.err.message(), "unexpected end of data");
  auto all = GetAll(Note());
  EXPECT_EQ(all.err.message(), "unexpected end of data");
}

TEST_F(StoreTest, FailedWritesLeaveTheFileUnchanged) {
  Note stored("k", "text");
  ASSERT_FALSE(Insert(stored));
  WithRawStore(
      [](kvstore::Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("notes");
        if (b.err) return b.err;
        return b.value->CreateBucket("nested").err;
      },
      true);

  auto make = [](std::string key, std::string bucket = "notes", std::string invalid = "") {
    Note n(std::move(key), "new text");
    n.bucket = std::move(bucket);
    n.invalid = std::move(invalid);
    return n;
  };
  // The validation error's kind is whatever the record gives (none here).
  constexpr ErrorKind kInvalid = ErrorKind::kInvalidArgument, kNone = ErrorKind::kUnknown;
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"insert of an existing key", [&] { Note n = make("k"); return Insert(n); }, "Already found in store",
       ErrorKind::kAlreadyExists},
      {"update of a missing key", [&] { Note n = make("x"); return Update(n); }, "Not found in store",
       ErrorKind::kNotFound},
      {"update in a missing bucket", [&] { Note n = make("x", "fresh"); return Update(n); },
       "Not found in store", ErrorKind::kNotFound},
      {"insert of an invalid record", [&] { Note n = make("y", "notes", "bad"); return Insert(n); }, "bad", kNone},
      {"update of an invalid record", [&] { Note n = make("k", "notes", "bad"); return Update(n); }, "bad", kNone},
      {"delete of an invalid record", [&] { Note n = make("k", "notes", "bad"); return Delete(n); }, "bad", kNone},
      {"insert without bucket name", [&] { Note n = make("y", ""); return Insert(n); }, "bucket name required",
       kInvalid},
      {"delete without bucket name", [&] { Note n = make("y", ""); return Delete(n); }, "bucket name required",
       kInvalid},
      {"insert without key", [&] { Note n = make(""); return Insert(n); }, "key required", kInvalid},
      {"insert in a new bucket without key", [&] { Note n = make("", "fresh"); return Insert(n); },
       "key required", kInvalid},
      {"insert of a key too large", [&] { Note n = make(std::string(32769, 'k')); return Insert(n); },
       "key too large", kInvalid},
      {"insert over a nested bucket", [&] { Note n = make("nested"); return Insert(n); }, "incompatible value",
       kInvalid},
      {"update over a nested bucket", [&] { Note n = make("nested"); return Update(n); }, "Not found in store",
       ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFile(path_);
    ASSERT_FALSE(before.empty());
    Error err = c.op();
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_EQ(ReadFile(path_) == before, true) << c.name;
  }
  EXPECT_FALSE(BucketExists("fresh"));
  Note got;
  ASSERT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.text, "text");
}

TEST_F(StoreTest, ConcurrentInsertsOfOneKeyLetExactlyOneSucceed) {
  for (int round = 0; round < 20; round++) {
    const std::string key = "key" + std::to_string(round);
    Error errs[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        Note n(key, "from thread " + std::to_string(t));
        start.arrive_and_wait();
        errs[t] = Insert(n);
      });
    }
    for (auto& th : threads) th.join();
    int ok = 0;
    for (const Error& e : errs) {
      if (e.ok()) {
        ok++;
      } else {
        EXPECT_EQ(e.message(), "Already found in store");
      }
    }
    EXPECT_EQ(ok, 1) << key;
    Note got;
    ASSERT_TRUE(Get(key, got).found);
    EXPECT_EQ(got.text, errs[0].ok() ? "from thread 0" : "from thread 1");
  }
}

TEST_F(StoreTest, OperationsAfterCloseFail) {
  Note n("k", "text");
  ASSERT_FALSE(Insert(n));
  ASSERT_FALSE(Close());
  EXPECT_EQ(Insert(n).message(), "database not open");
  EXPECT_EQ(Update(n).message(), "database not open");
  EXPECT_EQ(Delete(n).message(), "database not open");
  Note got;
  GetResult r = Get("k", got);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.err.message(), "database not open");
  EXPECT_EQ(GetAll(Note()).err.message(), "database not open");
  EXPECT_TRUE(Insert(n).Is(ErrorKind::kInvalidArgument));
  EXPECT_TRUE(Get("k", got).err.Is(ErrorKind::kInvalidArgument));
  // Open again: the record is still there.
  ASSERT_FALSE(Open(path_));
  EXPECT_TRUE(Get("k", got).found);
  EXPECT_EQ(got.text, "text");
}

// The version moves with every commit, failed writes leave it, and reopening the same file
// gives a version unequal to every earlier one.
TEST_F(StoreTest, VersionChangesWithEveryCommitAndOpen) {
  auto version = [] {
    auto v = CurrentVersion();
    EXPECT_FALSE(v.err) << v.err.message();
    return v.value;
  };
  const Version start = version();
  EXPECT_EQ(version(), start);  // reading changes nothing
  Note n("k", "one");
  ASSERT_FALSE(Insert(n));
  const Version inserted = version();
  EXPECT_NE(inserted, start);
  EXPECT_TRUE(Insert(n));  // the key exists: nothing is written
  EXPECT_EQ(version(), inserted);
  Note changed("k", "two");
  ASSERT_FALSE(Update(changed));
  const Version updated = version();
  EXPECT_NE(updated, inserted);
  ASSERT_FALSE(Delete(changed));
  const Version deleted = version();
  EXPECT_NE(deleted, updated);

  ASSERT_FALSE(Close());
  EXPECT_EQ(CurrentVersion().err.message(), "database not open");
  ASSERT_FALSE(Open(path_));
  const Version reopened = version();
  for (const Version& earlier : {start, inserted, updated, deleted}) EXPECT_NE(reopened, earlier);
}

TEST_F(StoreTest, FailedOpenLeavesNoHandle) {
  ASSERT_FALSE(Close());
  EXPECT_TRUE(Open(dir_ + "/missing/dir/store.db"));
  Note n("k", "text");
  EXPECT_EQ(Insert(n).message(), "database not open");
  EXPECT_EQ(Get("k", n).err.message(), "database not open");
  EXPECT_EQ(Close().message(), "database not open");
  EXPECT_TRUE(Close().Is(ErrorKind::kInvalidArgument));
}

TEST_F(StoreTest, NewFileMode) {
  ASSERT_FALSE(Close());
  mode_t old = umask(0);
  Error err = Open(dir_ + "/new.db");
  umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Codec, EncodeAndDecodeModel) {
  Note n("key", "text");
  auto enc = encodeModel(n);
  ASSERT_FALSE(enc.err);
  Note out;
  ASSERT_FALSE(decodeModel(enc.value, out));
  EXPECT_EQ(out.key, "key");
  EXPECT_EQ(out.text, "text");
  EXPECT_EQ(decodeModel("", out).message(), "end of data");
  // Each call is a stream of its own, with its definition.
  auto again = encodeModel(n);
  EXPECT_EQ(again.value, enc.value);
}

}  // namespace
}  // namespace merovane::store
