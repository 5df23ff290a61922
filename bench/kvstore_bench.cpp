// The key/value store beside LMDB doing the same work: 16-byte hex keys, 100-byte values.
//  - Get: one short read transaction per lookup of a random present key.
//  - Insert: one committed write transaction per new record, synced (two syncs per commit
//    here; LMDB with its default sync).
// The files live in KVSTORE_BENCH_DIR (default: the current folder), which should be on disk.

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "kvstore/db.h"

namespace {

using merovane::Error;
namespace kv = merovane::kvstore;

// Records put in by a fill; Get draws its indices from 0 to kRecords - 1, so every lookup names a
// key that is present.
constexpr int kRecords = 20000;

// Folder for the database files, "." when KVSTORE_BENCH_DIR is unset.
std::string Dir() {
  const char* d = std::getenv("KVSTORE_BENCH_DIR");
  return d ? d : ".";
}

// Key i multiplied by an odd constant modulo 2^64, so distinct indices always give distinct keys,
// printed as exactly 16 lower-case hex digits; buf holds them and the terminating null. Key(0) is
// sixteen zeros.
std::string Key(uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ULL));
  return buf;
}

// One shared 100-byte value of 'v's; the Get benchmarks check a lookup by this size.
const std::string& Value() {
  static const std::string v(100, 'v');
  return v;
}

// Any setup failure ends the process with status 1 instead of timing a broken store.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kvstore_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A store opened afresh at path after removing any old file; bucket "b" is created and, when fill
// is set, kRecords records are put, all in one Update.
struct Kv {
  std::unique_ptr<kv::DB> db;
  explicit Kv(const std::string& path, bool fill) {
    std::filesystem::remove(path);
    kv::Options o;
    o.lock_timeout = std::chrono::seconds(1);
    auto r = kv::DB::Open(path, 0640, o);
    Check(!r.err, "open");
    db = std::move(r.value);
    Check(!db->Update([&](kv::Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (b.err) return b.err;
      for (int i = 0; fill && i < kRecords; i++)
        if (Error e = b.value->Put(Key(i), Value())) return e;
      return {};
    }), "fill");
  }
};

// LMDB in a folder cleared and recreated, using the unnamed database; a fill puts every record in
// one transaction committed once.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& path, bool fill) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    Check(mdb_env_create(&env) == 0, "mdb_env_create");
    // The map size caps the database at 1 GiB.
    mdb_env_set_mapsize(env, size_t{1} << 30);
    Check(mdb_env_open(env, path.c_str(), 0, 0640) == 0, "mdb_env_open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "mdb_dbi_open");
    for (int i = 0; fill && i < kRecords; i++) {
      std::string k = Key(i);
      MDB_val key{k.size(), k.data()}, val{Value().size(), const_cast<char*>(Value().data())};
      Check(mdb_put(txn, dbi, &key, &val, 0) == 0, "mdb_put");
    }
    Check(mdb_txn_commit(txn) == 0, "mdb_txn_commit");
  }
  ~Lmdb() { mdb_env_close(env); }
};

void BM_KvstoreGet(benchmark::State& state) {
  Kv s(Dir() + "/bench-get.db", true);
  // Seed 1 in both Get benchmarks, so both look up the same sequence of keys.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::string k = Key(rng() % kRecords);
    size_t n = 0;
    Error err = s.db->View([&](kv::Tx& tx) -> Error {
      auto v = tx.Bucket("b")->Get(k);
      // An absent key gives n = 0, which fails the size check below.
      n = v ? v->size() : 0;
      return {};
    });
    if (err || n != 100) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LmdbGet(benchmark::State& state) {
  Lmdb s(Dir() + "/bench-get.lmdb", true);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    std::string k = Key(rng() % kRecords);
    MDB_txn* txn;
    // A read-only transaction per lookup, aborted after the read since it has nothing to commit.
    mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
    MDB_val key{k.size(), k.data()}, val;
    int rc = mdb_get(txn, s.dbi, &key, &val);
    size_t n = rc == 0 ? val.mv_size : 0;
    mdb_txn_abort(txn);
    if (n != 100) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Keys from index 0 upward into an empty bucket, so each Put adds a new record in its own Update.
void BM_KvstoreInsert(benchmark::State& state) {
  Kv s(Dir() + "/bench-insert.db", false);
  uint64_t i = 0;
  for (auto _ : state) {
    std::string k = Key(i++);
    Error err = s.db->Update([&](kv::Tx& tx) { return tx.Bucket("b")->Put(k, Value()); });
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LmdbInsert(benchmark::State& state) {
  Lmdb s(Dir() + "/bench-insert.lmdb", false);
  uint64_t i = 0;
  for (auto _ : state) {
    std::string k = Key(i++);
    MDB_txn* txn;
    mdb_txn_begin(s.env, nullptr, 0, &txn);
    MDB_val key{k.size(), k.data()}, val{Value().size(), const_cast<char*>(Value().data())};
    int rc = mdb_put(txn, s.dbi, &key, &val, 0);
    // Commits only when the put succeeded; otherwise rc keeps the put's error.
    rc = rc ? rc : mdb_txn_commit(txn);
    if (rc) state.SkipWithError(mdb_strerror(rc));
  }
  state.SetItemsProcessed(state.iterations());
}

// Inserts are timed by wall clock, since their cost is mostly waiting for syncs that CPU time
// would not count.
BENCHMARK(BM_KvstoreGet)->MinTime(2.0);
BENCHMARK(BM_LmdbGet)->MinTime(2.0);
BENCHMARK(BM_KvstoreInsert)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_LmdbInsert)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
