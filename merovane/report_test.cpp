/*
 * Tests the report record on its own (validation, identifiers, type predicates, icon classes) and
 * against a store. The store tests cover lookup, the stored encoding, insert, update and delete
 * errors, list order, decode errors and racing inserts. The fixture opens a store file in a fresh
 * temporary folder in SetUp and closes it in TearDown. Tests that open the file directly with
 * kvstore close the store first and reopen it afterwards, so TearDown's close still succeeds.
 */
#include "merovane/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "common/temp_dir.h"
#include "kvstore/db.h"

namespace merovane {
namespace {

// Name is checked before type, so the empty-name rows report the name even with a bad type. Type
// matching is exact: wrong case, a trailing space or an embedded NUL all fail. A single-space name
// passes, and the query is never checked.
TEST(Report, Validate) {
  struct Case {
    std::string name, type, query, want;
  } cases[] = {
      {"", "bogus", "", "'name' is empty"},
      {"", "table", "SELECT 1", "'name' is empty"},
      {"a", "Table", "SELECT 1", "'type' is not valid"},
      {"a", "table ", "SELECT 1", "'type' is not valid"},
      {"a", "", "SELECT 1", "'type' is not valid"},
      {"a", std::string("table\0", 6), "SELECT 1", "'type' is not valid"},
      {"a", "table", "SELECT 1", ""},
      {"a", "progress", "SELECT 1", ""},
      {"a", "ratio", "SELECT 1", ""},
      {" ", "table", "", ""},
  };
  for (const Case& c : cases) {
    Report r("ignored", c.name, c.type, c.query);
    EXPECT_EQ(r.Validate().message(), c.want) << "'" << c.name << "' '" << c.type << "'";
  }
}

// The empty name yields the offset basis unchanged. The trailing comments count the zero digits
// lost at the top of the hash.
TEST(Report, Identifier) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"abc", "e71fa2190541574b"},
      {"Abc", "f9c2c219a0173aab"},
      {"", "cbf29ce484222325"},
      {" ", "af639d4c8601817f"},
      {"a1", "89c1307b5454527"},    // one leading zero digit dropped
      {"r45600", "c64f8940adf46c"},  // two dropped
  };
  for (const Case& c : cases) {
    // A previous Id is overwritten.
    Report r("previous id", c.name, "table", "");
    EXPECT_EQ(r.Identifier(), c.want) << c.name;
    EXPECT_EQ(r.Id, c.want) << c.name;
  }
}

TEST(Report, TypesAndClasses) {
  struct Case {
    std::string type;
    bool table, progress, ratio;
    std::string cls;
  } cases[] = {
      {"table", true, false, false, "fa-table"},
      {"progress", false, true, false, "fa-line-chart"},
      {"ratio", false, false, true, "fa-pie-chart"},
      {"Table", false, false, false, "fa-question"},
      {"", false, false, false, "fa-question"},
      {"pie", false, false, false, "fa-question"},
  };
  for (const Case& c : cases) {
    Report r("", "n", c.type, "");
    EXPECT_EQ(r.IsTable(), c.table) << c.type;
    EXPECT_EQ(r.IsProgress(), c.progress) << c.type;
    EXPECT_EQ(r.IsRatio(), c.ratio) << c.type;
    EXPECT_EQ(reportTypeToClass(c.type), c.cls) << c.type;
  }
  // Compared as a whole map, so an added or disabled type fails here.
  EXPECT_EQ(reportTypes(), (std::map<std::string, bool>{{"progress", true}, {"ratio", true}, {"table", true}}));
  EXPECT_EQ(Report().Bucket(), "reports");
}

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown resets dir_, so emplace makes a new, empty folder.
    dir_.emplace();  // a fresh folder each time: ListOrder sets up again per case
    path_ = dir_->file("store.db");
    Error err = store_.Open(path_);
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    EXPECT_FALSE(store_.Close());
    dir_.reset();
  }

  void insert(const std::string& name, const std::string& type = "table") {
    // The query is derived from the name so list tests can check every field.
    Report r("", name, type, "SELECT '" + name + "'");
    Error err = r.Insert(store_);
    ASSERT_FALSE(err) << name << ": " << err.message();
  }

  std::vector<std::string> listedNames() {
    auto all = GetAllReports(store_);
    EXPECT_FALSE(all.err) << all.err.message();
    std::vector<std::string> names;
    for (const Report& r : all.value) names.push_back(r.Name);
    return names;
  }

  std::optional<merovane::testing::TempDir> dir_;
  store::Store store_;
  std::string path_;
};

TEST_F(ReportStoreTest, NewStoreHasNoReports) {
  auto all = GetAllReports(store_);
  EXPECT_FALSE(all.err);
  EXPECT_TRUE(all.value.empty());
  auto one = GetReportById(store_, "e71fa2190541574b");
  EXPECT_FALSE(one.err);
  EXPECT_FALSE(one.value.has_value());
}

TEST_F(ReportStoreTest, InsertSetsIdAndStoresTheRecord) {
  // Insert replaces the stale Id with the hash of the name before storing.
  Report r("stale", "abc", "table", "SELECT 1");
  ASSERT_FALSE(r.Insert(store_));
  EXPECT_EQ(r.Id, "e71fa2190541574b");

  auto got = GetReportById(store_, "e71fa2190541574b");
  ASSERT_FALSE(got.err);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, Report("e71fa2190541574b", "abc", "table", "SELECT 1"));

  // The identifier is used as given: another spelling finds nothing.
  auto upper = GetReportById(store_, "E71FA2190541574B");
  EXPECT_FALSE(upper.err);
  EXPECT_FALSE(upper.value.has_value());
}

// Closes the store so the file can be read directly, then compares the value under the "abc"
// identifier in bucket "reports" with the exact bytes expected. This pins the encoding of the
// record's fields.
TEST_F(ReportStoreTest, StoredBytes) {
  Report r("", "abc", "table", "SELECT 1");
  ASSERT_FALSE(r.Insert(store_));
  ASSERT_FALSE(store_.Close());
  kvstore::Options options;
  auto db = kvstore::DB::Open(path_, 0640, options);
  ASSERT_FALSE(db.err) << db.err.message();
  std::string stored;
  ASSERT_FALSE(db.value->View([&](kvstore::Tx& tx) -> Error {
    kvstore::Bucket* b = tx.Bucket("reports");
    if (b == nullptr) return Error("no bucket");
    auto v = b->Get("e71fa2190541574b");
    if (!v) return Error("no value");
    stored.assign(*v);
    return Error();
  }));
  ASSERT_FALSE(db.value->Close());
  const unsigned char want[] = {
      0x37, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x06, 0x52, 0x65, 0x70, 0x6F, 0x72, 0x74, 0x01, 0xFF,
      0x82, 0x00, 0x01, 0x04, 0x01, 0x02, 0x49, 0x64, 0x01, 0x0C, 0x00, 0x01, 0x04, 0x4E, 0x61,
      0x6D, 0x65, 0x01, 0x0C, 0x00, 0x01, 0x04, 0x54, 0x79, 0x70, 0x65, 0x01, 0x0C, 0x00, 0x01,
      0x05, 0x51, 0x75, 0x65, 0x72, 0x79, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x2B, 0xFF, 0x82, 0x01,
      0x10, 0x65, 0x37, 0x31, 0x66, 0x61, 0x32, 0x31, 0x39, 0x30, 0x35, 0x34, 0x31, 0x35, 0x37,
      0x34, 0x62, 0x01, 0x03, 0x61, 0x62, 0x63, 0x01, 0x05, 0x74, 0x61, 0x62, 0x6C, 0x65, 0x01,
      0x08, 0x53, 0x45, 0x4C, 0x45, 0x43, 0x54, 0x20, 0x31, 0x00};
  EXPECT_EQ(stored, std::string(reinterpret_cast<const char*>(want), sizeof want));
  ASSERT_FALSE(store_.Open(path_));
}

TEST_F(ReportStoreTest, InsertUpdateDelete) {
  Report r("", "sales", "table", "SELECT 1");
  ASSERT_FALSE(r.Insert(store_));
  Report dup("", "sales", "ratio", "SELECT 2");
  EXPECT_EQ(dup.Insert(store_).message(), "Already found in store");
  EXPECT_EQ(dup.Id, r.Id);  // the identifier is set even when the insert fails

  Report changed("", "sales", "progress", "SELECT 3");
  ASSERT_FALSE(changed.Update(store_));
  auto got = GetReportById(store_, r.Id);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(got.value->Type, "progress");
  EXPECT_EQ(got.value->Query, "SELECT 3");

  Report unknown("", "other", "table", "");
  EXPECT_EQ(unknown.Update(store_).message(), "Not found in store");
  EXPECT_EQ(unknown.Id, Report("", "other", "", "").Identifier());

  Report invalid("", "", "table", "");
  EXPECT_EQ(invalid.Insert(store_).message(), "'name' is empty");
  EXPECT_EQ(invalid.Update(store_).message(), "'name' is empty");
  EXPECT_EQ(invalid.Delete(store_).message(), "'name' is empty");
  EXPECT_EQ(invalid.Id, "");  // validation fails before the identifier is made
  Report badType("", "sales", "Table", "");
  EXPECT_EQ(badType.Update(store_).message(), "'type' is not valid");
  EXPECT_EQ(badType.Delete(store_).message(), "'type' is not valid");
  ASSERT_TRUE(GetReportById(store_, r.Id).value.has_value());

  ASSERT_FALSE(changed.Delete(store_));
  got = GetReportById(store_, r.Id);
  EXPECT_FALSE(got.err);
  EXPECT_FALSE(got.value.has_value());
  Report never("", "never stored", "table", "");
  EXPECT_FALSE(never.Delete(store_));
}

// Each case restarts the fixture so lists start empty. The order is byte order of the lower-cased
// names. For example "älter" sorts before "Éclair" because ä encodes below é, "abc" precedes
// "abcd" as its prefix, and lone 0xC3 sorts before 0xFF.
TEST_F(ReportStoreTest, ListOrder) {
  struct Case {
    const char* title;
    std::vector<std::string> inserted, listed;
  } cases[] = {
      {"ASCII letters of both cases", {"b report", "A report", "c report"},
       {"A report", "b report", "c report"}},
      {"non-ASCII letters", {"Éclair", "eagle", "Zebra", "älter"}, {"eagle", "Zebra", "älter", "Éclair"}},
      {"Greek and Cyrillic capitals", {"Ωmega", "ωmega2", "Жук", "αlpha"}, {"αlpha", "Ωmega", "ωmega2", "Жук"}},
      {"a prefix comes first", {"Abcd", "abc"}, {"abc", "Abcd"}},
      {"invalid UTF-8 keeps its bytes", {"\xff name", "z", "\xc3"}, {"z", "\xc3", "\xff name"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    for (const auto& name : c.inserted) insert(name);
    EXPECT_EQ(listedNames(), c.listed) << c.title;
  }
}

// Identifiers hash the original spelling, so "Sales" and "sales" are two records. Their keys are
// equal and the heap sort is not stable, so either order is accepted.
TEST_F(ReportStoreTest, NamesDifferingInCaseAreTwoAdjacentReports) {
  for (const char* name : {"b", "Sales", "a", "sales", "z"}) insert(name);
  auto names = listedNames();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "a");
  EXPECT_EQ(names[1], "b");
  EXPECT_TRUE((names[2] == "Sales" && names[3] == "sales") || (names[2] == "sales" && names[3] == "Sales"));
  EXPECT_EQ(names[4], "z");
}

// Inserted in reverse order; identifiers are computed independently from the names.
TEST_F(ReportStoreTest, ListCarriesEveryField) {
  insert("second", "ratio");
  insert("first", "progress");
  auto all = GetAllReports(store_);
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0], Report(Report("", "first", "", "").Identifier(), "first", "progress", "SELECT 'first'"));
  EXPECT_EQ(all.value[1], Report(Report("", "second", "", "").Identifier(), "second", "ratio", "SELECT 'second'"));
}

// A raw value written under "broken" cannot be decoded. Both the single lookup and the full
// listing return the decoder's error, and the listing returns no partial list.
TEST_F(ReportStoreTest, UndecodableRecordIsAnError) {
  insert("fine");
  ASSERT_FALSE(store_.Close());
  {
    kvstore::Options options;
    auto db = kvstore::DB::Open(path_, 0640, options);
    ASSERT_FALSE(db.err) << db.err.message();
    ASSERT_FALSE(db.value->Update([](kvstore::Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("reports");
      if (b.err) return b.err;
      return b.value->Put("broken", std::string("\x03\xff\x82\x00", 4));
    }));
    ASSERT_FALSE(db.value->Close());
  }
  ASSERT_FALSE(store_.Open(path_));
  auto one = GetReportById(store_, "broken");
  EXPECT_EQ(one.err.message(), "value of undefined type 65");
  EXPECT_FALSE(one.value.has_value());
  auto all = GetAllReports(store_);
  EXPECT_EQ(all.err.message(), "value of undefined type 65");
  EXPECT_TRUE(all.value.empty());
}

// Two threads wait on the latch and then insert the same name with different types. Exactly one
// must succeed, and the stored type shows which one won. Each of the ten rounds uses a distinct
// name.
TEST_F(ReportStoreTest, ConcurrentInsertsOfOneName) {
  for (int round = 0; round < 10; round++) {
    const std::string name = "report " + std::to_string(round);
    Error errs[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        Report r("", name, t == 0 ? "table" : "ratio", "");
        start.arrive_and_wait();
        errs[t] = r.Insert(store_);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_NE(errs[0].ok(), errs[1].ok()) << name;
    const Error& failed = errs[0].ok() ? errs[1] : errs[0];
    EXPECT_EQ(failed.message(), "Already found in store");
    auto got = GetReportById(store_, Report("", name, "", "").Identifier());
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(got.value->Type, errs[0].ok() ? "table" : "ratio");
  }
}

}  // namespace
}  // namespace merovane
