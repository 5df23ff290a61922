// Randomized puts, replaces and deletes against std::map, with the checker after every commit
// and after reopening the file; lookups of present and absent keys against the same map.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;

using Model = std::map<std::string, std::string>;

void ExpectEqual(DB& db, const Model& model, const std::string& when) {
  auto entries = Entries(db, "data");
  ASSERT_EQ(entries.size(), model.size()) << when;
  auto it = model.begin();
  for (auto& [k, v] : entries) {
    ASSERT_EQ(k, it->first) << when;
    ASSERT_EQ(v, it->second) << when << " key of " << k.size() << " bytes";
    ++it;
  }
}

struct Params {
  uint32_t page_size;
  int transactions;
  uint32_t seed;
};

class RandomTest : public ::testing::TestWithParam<Params> {};

TEST_P(RandomTest, MatchesMap) {
  const Params p = GetParam();
  TempDir dir;
  std::string path = dir.Path("r.db");
  Options o = TestOptions();
  o.page_size = p.page_size;
  auto opened = DB::Open(path, 0640, o);
  ASSERT_FALSE(opened.err) << opened.err.message();
  std::unique_ptr<DB> db = std::move(opened.value);
  std::mt19937 rng(p.seed);
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };

  // A pool of keys of 1 to 600 bytes, so that puts often replace and deletes often hit.
  std::vector<std::string> keys;
  for (int i = 0; i < 700; i++) {
    size_t len = uniform(0, 9) == 0 ? uniform(100, 600) : uniform(1, 24);
    std::string k(len, '\0');
    for (char& c : k) c = static_cast<char>(uniform(0, 3) == 0 ? uniform(0, 255) : uniform('a', 'd'));
    keys.push_back(k);
  }
  auto value = [&]() {
    size_t len = uniform(0, 3) == 0 ? uniform(0, 10000) : uniform(0, 300);
    std::string v(len, '\0');
    char c = static_cast<char>(uniform(0, 255));
    for (size_t i = 0; i < len; i++) v[i] = static_cast<char>(c + i * 7);
    return v;
  };

  Model model;
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("data").err; }));
  for (int t = 0; t < p.transactions; t++) {
    size_t ops = uniform(0, 4) == 0 ? uniform(50, 400) : uniform(1, 12);
    bool discard = uniform(0, 9) == 0;
    bool purge = uniform(0, 24) == 0;  // delete most keys at once: merges and re-inlining
    Model next = model;
    Error err = db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("data");
      if (!b) return Error("bucket missing");
      for (size_t i = 0; i < ops; i++) {
        const std::string& k = keys[uniform(0, keys.size() - 1)];
        if (purge || uniform(0, 2) == 0) {
          if (Error e = b->Delete(k)) return e;
          next.erase(k);
        } else {
          std::string v = value();
          if (Error e = b->Put(k, v)) return e;
          next[k] = v;
        }
      }
      if (purge)
        for (auto it = next.begin(); it != next.end();) {
          if (uniform(0, 9) != 0) {
            if (Error e = b->Delete(it->first)) return e;
            it = next.erase(it);
          } else {
            ++it;
          }
        }
      return discard ? Error("discarded") : Error();
    });
    if (discard) {
      ASSERT_EQ(err.message(), "discarded");
    } else {
      ASSERT_FALSE(err) << err.message();
      model = std::move(next);
    }
    ExpectSound(*db);
    ExpectEqual(*db, model, "after transaction " + std::to_string(t));
    if (::testing::Test::HasFailure()) return;
    if (t % 25 == 24) {
      ASSERT_FALSE(db->Close());
      db.reset();
      auto again = DB::Open(path, 0640, o);
      ASSERT_FALSE(again.err) << again.err.message();
      db = std::move(again.value);
      ExpectSound(*db);
      ExpectEqual(*db, model, "after reopening at " + std::to_string(t));
    }
  }
}

// Every Get answers as the map does, for present keys and for absent ones right beside them
// (prefixes, extensions, keys differing in one byte at the first, eighth, ninth or last
// position), in a read transaction (which searches the mapped pages) and in a write
// transaction that has loaded the tree's nodes by changing it (which searches them in memory).
// The trees have several levels with keys of 1 to 300 bytes; "small" stays an inline bucket.
TEST_P(RandomTest, GetsMatchTheMapInReadAndWriteTransactions) {
  const Params p = GetParam();
  TempDir dir;
  Options o = TestOptions();
  o.page_size = p.page_size;
  auto opened = DB::Open(dir.Path("g.db"), 0640, o);
  ASSERT_FALSE(opened.err) << opened.err.message();
  std::unique_ptr<DB> db = std::move(opened.value);
  std::mt19937 rng(p.seed);
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };

  std::map<std::string, Model> model;  // bucket -> entries
  for (const auto& [bucket, count] : {std::pair<std::string, int>{"data", 1500}, {"small", 5}}) {
    Model& m = model[bucket];
    for (int i = 0; i < count; i++) {
      size_t len = uniform(0, 9) == 0 ? uniform(17, 300) : uniform(1, 20);
      std::string k(len, '\0');
      for (char& c : k) c = static_cast<char>(uniform(0, 3) == 0 ? uniform(0, 255) : uniform('a', 'c'));
      m[k] = std::string(uniform(0, 40), static_cast<char>('A' + i % 26));
    }
  }
  ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
    for (const auto& [bucket, m] : model) {
      auto b = tx.CreateBucket(bucket);
      if (b.err) return b.err;
      for (const auto& [k, v] : m)
        if (Error e = b.value->Put(k, v)) return e;
    }
    return {};
  }));
  ExpectSound(*db);

  // The keys to look up: each stored key and its near neighbours.
  std::vector<std::string> probes;
  for (const auto& [bucket, m] : model)
    for (const auto& [k, v] : m) {
      probes.push_back(k);
      probes.push_back(k + '\0');
      probes.push_back(k.substr(0, k.size() - 1));
      for (size_t at : {size_t{0}, size_t{7}, size_t{8}, k.size() - 1})
        if (at < k.size()) {
          std::string near = k;
          near[at] = static_cast<char>(near[at] + 1);
          probes.push_back(near);
          near[at] = static_cast<char>(near[at] - 2);
          probes.push_back(near);
        }
    }
  auto expect_gets = [&](Tx& tx, const std::string& how) {
    for (const auto& [bucket, m] : model) {
      Bucket* b = tx.Bucket(bucket);
      ASSERT_NE(b, nullptr) << how;
      for (const std::string& k : probes) {
        std::optional<std::string_view> got = b->Get(k);
        auto it = m.find(k);
        if (it == m.end() || k.empty()) {
          EXPECT_FALSE(got) << how << ": " << bucket << " holds no key of " << k.size() << " bytes";
        } else {
          ASSERT_TRUE(got) << how << ": " << bucket << " key of " << k.size() << " bytes";
          EXPECT_EQ(*got, it->second) << how << ": " << bucket;
        }
      }
    }
    EXPECT_FALSE(tx.Err()) << how << ": " << tx.Err().message();
  };
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    expect_gets(tx, "read transaction");
    return {};
  }));
  Error rolled_back = db->Update([&](Tx& tx) -> Error {
    // Rewrites a key of each bucket with its own value: the paths to them are loaded as nodes.
    for (const auto& [bucket, m] : model)
      if (Error e = tx.Bucket(bucket)->Put(m.begin()->first, m.begin()->second)) return e;
    expect_gets(tx, "write transaction");
    return Error("rolled back");
  });
  EXPECT_EQ(rolled_back.message(), "rolled back");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, RandomTest,
                         ::testing::Values(Params{4096, 160, 1}, Params{4096, 160, 7}, Params{1024, 120, 3}),
                         [](const ::testing::TestParamInfo<Params>& info) {
                           return "P" + std::to_string(info.param.page_size) + "_seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace merovane::kvstore
