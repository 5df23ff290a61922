/*
 * Runs Store against real files in a temporary directory. The fixture opens a fresh file before
 * each test and closes it afterwards; WithRawStore closes the model store, works on the file
 * through the key/value store directly to plant or inspect entries, then reopens it. Note is a
 * record kind whose key, bucket and validation error are plain fields; WideNote and NarrowNote
 * encode the same type name with one field more or fewer. Failed writes are checked by comparing
 * the file byte for byte, and Version is followed across commits and opens.
 */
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
  // The bucket is set per record so that cases can aim at another bucket or at an empty bucket
  // name.
  std::string bucket = "notes";
  std::string invalid;  // the validation error, when not empty
  std::string key, text;

  Note() = default;
  Note(std::string k, std::string t) : key(std::move(k)), text(std::move(t)) {}

  std::string Bucket() const override { return bucket; }
  // Returns the key unchanged; this kind never updates itself when asked for its identifier.
  std::string Identifier() override { return key; }
  // The message comes back with no error kind, which the failure cases list as kUnknown.
  Error Validate() const override { return invalid.empty() ? Error() : Error(invalid); }
  valuecodec::Record Fields() override { return {"Note", {{"Key", &key}, {"Text", &text}}}; }
  // Copies the bucket so that records GetAll builds for a prototype with another bucket name keep
  // it.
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
    // Extra sits between Key and Text; a plain Note decodes this record with its text intact, as
    // the decoding test expects.
    return {"Note", {{"Key", &key}, {"Extra", &extra}, {"Text", &text}}};
  }
};

// And one field less.
struct NarrowNote : Note {
  using Note::Note;
  // Encodes only Key, so a Note read back from this record has an empty Text.
  valuecodec::Record Fields() override { return {"Note", {{"Key", &key}}}; }
};

// Reads the whole file as bytes; a missing file gives an empty string, which the failure cases
// reject before comparing.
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
    Error err = s_.Open(path_);
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    (void)s_.Close();  // some tests close it themselves, or never open it
  }

  // Runs fn on the file through the key/value store directly, with the model store closed.
  void WithRawStore(const std::function<Error(kvstore::Tx&)>& fn, bool write) {
    // s_ holds the file's lock, so it has to close before the second handle can open the file.
    ASSERT_FALSE(s_.Close());
    kvstore::Options options;
    options.lock_timeout = std::chrono::seconds(1);
    auto db = kvstore::DB::Open(path_, 0640, options);
    ASSERT_FALSE(db.err) << db.err.message();
    // write chooses an Update transaction, otherwise a read-only View.
    Error err = write ? db.value->Update(fn) : db.value->View(fn);
    EXPECT_FALSE(err) << err.message();
    ASSERT_FALSE(db.value->Close());
    // Reopening counts as a new Open, so Version.open changes after every call.
    ASSERT_FALSE(s_.Open(path_));
  }

  // Closes and reopens the model store through WithRawStore.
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
  Store s_;
};

TEST_F(StoreTest, GetOnNewFileFindsNothing) {
  Note n;
  // A new file has no bucket yet: not found, and no error either.
  Result<bool> got = s_.Get("k", n);
  EXPECT_FALSE(got.value);
  EXPECT_FALSE(got.err) << got.err.message();

  Note stored("a", "text");
  ASSERT_FALSE(s_.Insert(stored));
  Note other;
  got = s_.Get("b", other);
  EXPECT_FALSE(got.value);
  EXPECT_FALSE(got.err);
  // other is left untouched when nothing is found.
  EXPECT_EQ(other.key, "");
}

TEST_F(StoreTest, GetAllWithoutBucketIsEmpty) {
  auto all = s_.GetAll(Note());
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.value.empty());
}

TEST_F(StoreTest, InsertGetUpdateDelete) {
  Note n("k", "first");
  ASSERT_FALSE(s_.Insert(n));
  Note got;
  Result<bool> r = s_.Get("k", got);
  EXPECT_TRUE(r.value);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got.key, "k");
  EXPECT_EQ(got.text, "first");

  Note changed("k", "second");
  ASSERT_FALSE(s_.Update(changed));
  Note again;
  ASSERT_TRUE(s_.Get("k", again).value);
  EXPECT_EQ(again.text, "second");

  ASSERT_FALSE(s_.Delete(changed));
  Note gone;
  r = s_.Get("k", gone);
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.err);
  // Deleting the last record keeps its bucket.
  EXPECT_TRUE(BucketExists("notes"));
}

TEST_F(StoreTest, InsertTwiceKeepsTheFirstValue) {
  Note first("k", "first");
  ASSERT_FALSE(s_.Insert(first));
  Note second("k", "second");
  EXPECT_EQ(s_.Insert(second).message(), "Already found in store");
  Note got;
  ASSERT_TRUE(s_.Get("k", got).value);
  EXPECT_EQ(got.text, "first");
}

TEST_F(StoreTest, UpdateOfMissingRecordCreatesNoBucket) {
  Note n("k", "text");
  EXPECT_EQ(s_.Update(n).message(), "Not found in store");
  // The bucket created inside the refused Update is discarded together with the transaction.
  EXPECT_FALSE(BucketExists("notes"));
}

TEST_F(StoreTest, DeleteOfMissingRecordLeavesAnEmptyBucket) {
  Note n("k", "text");
  // Deleting an absent record is no error, but its bucket is created.
  EXPECT_FALSE(s_.Delete(n));
  EXPECT_TRUE(BucketExists("notes"));
  auto all = s_.GetAll(Note());
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.value.empty());
}

TEST_F(StoreTest, ValidationComesFirst) {
  Note stored("k", "text");
  ASSERT_FALSE(s_.Insert(stored));

  Note bad("k", "other");
  bad.invalid = "not valid";
  // Validation comes before any lookup, so all three operations return the record's message
  // unchanged and the stored text stays.
  EXPECT_EQ(s_.Delete(bad).message(), "not valid");
  EXPECT_EQ(s_.Update(bad).message(), "not valid");
  EXPECT_EQ(s_.Insert(bad).message(), "not valid");
  Note got;
  ASSERT_TRUE(s_.Get("k", got).value);
  EXPECT_EQ(got.text, "text");
}

TEST_F(StoreTest, GetAllInKeyOrder) {
  // Keys compare byte by byte, so the expected order is "a1", "a10", "b", not the order of
  // insertion.
  for (const char* key : {"b", "a10", "a1"}) {
    Note n(key, std::string("text ") + key);
    ASSERT_FALSE(s_.Insert(n));
  }
  Note other("zz", "elsewhere");
  other.bucket = "others";
  // A record in another bucket must not show up in GetAll of notes.
  ASSERT_FALSE(s_.Insert(other));

  auto all = s_.GetAll(Note());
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
  ASSERT_FALSE(s_.Insert(wide));
  NarrowNote narrow("n", "never stored");
  ASSERT_FALSE(s_.Insert(narrow));

  Note w;
  Result<bool> r = s_.Get("w", w);
  ASSERT_TRUE(r.value);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(w.key, "w");
  EXPECT_EQ(w.text, "wide text");

  Note n;
  r = s_.Get("n", n);
  ASSERT_TRUE(r.value);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(n.key, "n");
  EXPECT_EQ(n.text, "");

  auto all = s_.GetAll(Note());
  ASSERT_FALSE(all.err) << all.err.message();
  // Key order puts "n" (narrow, no text) before "w", which sets the indexes below.
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(dynamic_cast<Note&>(*all.value[0]).text, "");
  EXPECT_EQ(dynamic_cast<Note&>(*all.value[1]).text, "wide text");
}

TEST_F(StoreTest, UndecodableValue) {
  Note good("a", "fine");
  ASSERT_FALSE(s_.Insert(good));
  WithRawStore(
      [](kvstore::Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("notes");
        if (b.err) return b.err;
        // These bytes are not a complete encoded record.
        return b.value->Put("b", "\x09garb");
      },
      true);

  Note n;
  Result<bool> r = s_.Get("b", n);
  // Get reports the entry as found while returning the decode error.
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.err.message(), "unexpected end of data");
  auto all = s_.GetAll(Note());
  // GetAll stops at the same undecodable entry and returns its error.
  EXPECT_EQ(all.err.message(), "unexpected end of data");
}

TEST_F(StoreTest, FailedWritesLeaveTheFileUnchanged) {
  Note stored("k", "text");
  ASSERT_FALSE(s_.Insert(stored));
  WithRawStore(
      [](kvstore::Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("notes");
        if (b.err) return b.err;
        // Plants a nested bucket under the key "nested" so writes can hit a key that names a
        // bucket.
        return b.value->CreateBucket("nested").err;
      },
      true);

  // Makes a record with text "new text", in bucket "notes" and valid unless told otherwise.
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
      {"insert of an existing key", [&] { Note n = make("k"); return s_.Insert(n); }, "Already found in store",
       ErrorKind::kAlreadyExists},
      {"update of a missing key", [&] { Note n = make("x"); return s_.Update(n); }, "Not found in store",
       ErrorKind::kNotFound},
      {"update in a missing bucket", [&] { Note n = make("x", "fresh"); return s_.Update(n); },
       "Not found in store", ErrorKind::kNotFound},
      {"insert of an invalid record", [&] { Note n = make("y", "notes", "bad"); return s_.Insert(n); }, "bad", kNone},
      {"update of an invalid record", [&] { Note n = make("k", "notes", "bad"); return s_.Update(n); }, "bad", kNone},
      {"delete of an invalid record", [&] { Note n = make("k", "notes", "bad"); return s_.Delete(n); }, "bad", kNone},
      {"insert without bucket name", [&] { Note n = make("y", ""); return s_.Insert(n); }, "bucket name required",
       kInvalid},
      {"delete without bucket name", [&] { Note n = make("y", ""); return s_.Delete(n); }, "bucket name required",
       kInvalid},
      {"insert without key", [&] { Note n = make(""); return s_.Insert(n); }, "key required", kInvalid},
      {"insert in a new bucket without key", [&] { Note n = make("", "fresh"); return s_.Insert(n); },
       "key required", kInvalid},
      {"insert of a key too large", [&] { Note n = make(std::string(32769, 'k')); return s_.Insert(n); },
       "key too large", kInvalid},
      {"insert over a nested bucket", [&] { Note n = make("nested"); return s_.Insert(n); }, "incompatible value",
       kInvalid},
      {"update over a nested bucket", [&] { Note n = make("nested"); return s_.Update(n); }, "Not found in store",
       ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    // Taken before each case, so every failed operation is compared against the file as it stood
    // just before.
    const std::string before = ReadFile(path_);
    ASSERT_FALSE(before.empty());
    Error err = c.op();
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    // Comparing a bool keeps a failure message from printing the whole binary file.
    EXPECT_EQ(ReadFile(path_) == before, true) << c.name;
  }
  EXPECT_FALSE(BucketExists("fresh"));
  Note got;
  ASSERT_TRUE(s_.Get("k", got).value);
  EXPECT_EQ(got.text, "text");
}

// Twenty rounds, each with a fresh key, raise the chance that the two inserts really overlap.
TEST_F(StoreTest, ConcurrentInsertsOfOneKeyLetExactlyOneSucceed) {
  for (int round = 0; round < 20; round++) {
    const std::string key = "key" + std::to_string(round);
    Error errs[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        Note n(key, "from thread " + std::to_string(t));
        // The latch releases both threads together, so the two Insert calls race.
        start.arrive_and_wait();
        errs[t] = s_.Insert(n);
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
    // Exactly one insert wins each round; the other must see its key and fail with "Already found
    // in store".
    EXPECT_EQ(ok, 1) << key;
    Note got;
    ASSERT_TRUE(s_.Get(key, got).value);
    // The stored text must come from the thread whose insert succeeded.
    EXPECT_EQ(got.text, errs[0].ok() ? "from thread 0" : "from thread 1");
  }
}

TEST_F(StoreTest, OperationsAfterCloseFail) {
  Note n("k", "text");
  ASSERT_FALSE(s_.Insert(n));
  ASSERT_FALSE(s_.Close());
  // After Close the handle stays in place but is closed, so each operation gets the key/value
  // store's error and kind.
  EXPECT_EQ(s_.Insert(n).message(), "database not open");
  EXPECT_EQ(s_.Update(n).message(), "database not open");
  EXPECT_EQ(s_.Delete(n).message(), "database not open");
  Note got;
  Result<bool> r = s_.Get("k", got);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err.message(), "database not open");
  EXPECT_EQ(s_.GetAll(Note()).err.message(), "database not open");
  EXPECT_TRUE(s_.Insert(n).Is(ErrorKind::kInvalidArgument));
  EXPECT_TRUE(s_.Get("k", got).err.Is(ErrorKind::kInvalidArgument));
  // Open again: the record is still there.
  ASSERT_FALSE(s_.Open(path_));
  EXPECT_TRUE(s_.Get("k", got).value);
  EXPECT_EQ(got.text, "text");
}

// The version moves with every commit, failed writes leave it, and reopening the same file
// gives a version unequal to every earlier one.
TEST_F(StoreTest, VersionChangesWithEveryCommitAndOpen) {
  auto version = [this] {
    auto v = s_.CurrentVersion();
    EXPECT_FALSE(v.err) << v.err.message();
    return v.value;
  };
  const Version start = version();
  // A read alone leaves the version unchanged.
  EXPECT_EQ(version(), start);  // reading changes nothing
  Note n("k", "one");
  ASSERT_FALSE(s_.Insert(n));
  const Version inserted = version();
  EXPECT_NE(inserted, start);
  // The refused insert commits nothing, so the version stays equal to the one after the first
  // insert.
  EXPECT_TRUE(s_.Insert(n));  // the key exists: nothing is written
  EXPECT_EQ(version(), inserted);
  Note changed("k", "two");
  ASSERT_FALSE(s_.Update(changed));
  const Version updated = version();
  EXPECT_NE(updated, inserted);
  ASSERT_FALSE(s_.Delete(changed));
  const Version deleted = version();
  EXPECT_NE(deleted, updated);

  ASSERT_FALSE(s_.Close());
  EXPECT_EQ(s_.CurrentVersion().err.message(), "database not open");
  ASSERT_FALSE(s_.Open(path_));
  const Version reopened = version();
  // Each reopen gets a new open number, so the new version differs from every earlier one even if
  // the commit id repeats.
  for (const Version& earlier : {start, inserted, updated, deleted}) EXPECT_NE(reopened, earlier);
}

TEST_F(StoreTest, FailedOpenLeavesNoHandle) {
  ASSERT_FALSE(s_.Close());
  // The directory does not exist, so the open fails and leaves no handle behind.
  EXPECT_TRUE(s_.Open(dir_ + "/missing/dir/store.db"));
  Note n("k", "text");
  EXPECT_EQ(s_.Insert(n).message(), "database not open");
  EXPECT_EQ(s_.Get("k", n).err.message(), "database not open");
  // With no handle, Close itself fails, and it does so again when called a second time.
  EXPECT_EQ(s_.Close().message(), "database not open");
  EXPECT_TRUE(s_.Close().Is(ErrorKind::kInvalidArgument));
}

TEST_F(StoreTest, NewFileMode) {
  ASSERT_FALSE(s_.Close());
  // umask is cleared so creation mode 0640 is not masked, and restored right after the open.
  mode_t old = umask(0);
  Error err = s_.Open(dir_ + "/new.db");
  umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new.db").c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A store over a key/value store opened elsewhere (read-only here, as the store tool opens
// its copies) reads what the file holds, and closing it closes that handle.
TEST_F(StoreTest, WrapsAnOpenKeyValueStore) {
  Note stored("k", "text");
  ASSERT_FALSE(s_.Insert(stored));
  // Closing s_ frees the lock so the read-only handle can open the file.
  ASSERT_FALSE(s_.Close());
  kvstore::Options options;
  options.read_only = true;
  auto db = kvstore::DB::Open(path_, 0640, options);
  ASSERT_FALSE(db.err) << db.err.message();
  Store wrapped(std::move(db.value));
  Note got;
  Result<bool> r = wrapped.Get("k", got);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value);
  EXPECT_EQ(got.text, "text");
  auto all = wrapped.GetAll(Note());
  ASSERT_FALSE(all.err) << all.err.message();
  EXPECT_EQ(all.value.size(), 1u);
  // The wrapped handle counts as the first open, so open is not zero.
  EXPECT_TRUE(wrapped.CurrentVersion().value.open != 0);
  ASSERT_FALSE(wrapped.Close());
  EXPECT_EQ(wrapped.Get("k", got).err.message(), "database not open");
  ASSERT_FALSE(s_.Open(path_));  // the lock is free again
}

// The raw walk hands over every entry in key order, a nested bucket with null value bytes,
// and stops at the visitor's first error.
TEST_F(StoreTest, ForEachEntryVisitsKeysInOrder) {
  for (const char* key : {"b", "a", "c"}) {
    Note n(key, std::string("text ") + key);
    ASSERT_FALSE(s_.Insert(n));
  }
  WithRawStore(
      [](kvstore::Tx& tx) -> Error { return tx.Bucket("notes")->CreateBucket("bb").err; }, true);
  std::vector<std::string> keys;
  std::vector<bool> nested;
  ASSERT_FALSE(s_.ForEachEntry("notes", [&](std::string_view key, std::string_view value) {
    keys.emplace_back(key);
    // Null data marks the nested bucket; stored records always have bytes.
    nested.push_back(value.data() == nullptr);
    return Error();
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "bb", "c"}));
  EXPECT_EQ(nested, (std::vector<bool>{false, false, true, false}));

  keys.clear();
  Error stop = s_.ForEachEntry("notes", [&](std::string_view key, std::string_view) {
    keys.emplace_back(key);
    // The visitor's error ends the walk at "b" and comes back unchanged, kind included, so "bb"
    // and "c" are never visited.
    return key == "b" ? Error::Corruption("stop at b") : Error();
  });
  EXPECT_EQ(stop.message(), "stop at b");
  EXPECT_TRUE(stop.Is(ErrorKind::kCorruption));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  bool visited = false;
  // A missing bucket gives no entries and no error.
  EXPECT_FALSE(s_.ForEachEntry("absent", [&](std::string_view, std::string_view) {
    visited = true;
    return Error();
  }));
  EXPECT_FALSE(visited);
}

TEST(Codec, EncodeAndDecodeModel) {
  Note n("key", "text");
  auto enc = encodeModel(n);
  ASSERT_FALSE(enc.err);
  Note out;
  ASSERT_FALSE(decodeModel(enc.value, out));
  EXPECT_EQ(out.key, "key");
  EXPECT_EQ(out.text, "text");
  // Empty input fails with "end of data", unlike the "unexpected end of data" of a stream that is
  // cut short.
  EXPECT_EQ(decodeModel("", out).message(), "end of data");
  // Each call is a stream of its own, with its definition.
  auto again = encodeModel(n);
  EXPECT_EQ(again.value, enc.value);
}

}  // namespace
}  // namespace merovane::store
