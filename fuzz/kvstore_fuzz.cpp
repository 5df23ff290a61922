// Opens arbitrary bytes as a store file, walks and checks it read-only, then runs a write
// transaction on it: no input may crash the store.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvstore/check.h"
#include "kvstore/db.h"

using namespace merovane;
using namespace merovane::kvstore;

namespace {

// One file per process id, under TMPDIR when it is set and /tmp otherwise, so fuzzing processes
// running side by side do not overwrite each other's input.
std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/kvstore-fuzz-" + std::to_string(getpid()) + ".db";
}

// The input goes out in one write; a short write counts as failure, and the caller then skips the
// input.
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

// Recursion stops once depth passes 8, so a store whose buckets nest without end cannot exhaust
// the stack. An entry whose value has no data is looked up as a nested bucket and walked one level
// deeper. Up to 64 plain keys are collected and read back with Get after ForEach returns, along
// with a lookup of "a".
Error Walk(Bucket& b, int depth) {
  if (depth > 8) return {};
  std::vector<std::string> keys;
  Error err = b.ForEach([&](std::string_view k, std::string_view v) -> Error {
    if (v.data() == nullptr) {
      if (Bucket* child = b.Nested(k)) return Walk(*child, depth + 1);
      return {};
    }
    if (keys.size() < 64) keys.emplace_back(k);
    return {};
  });
  for (const std::string& k : keys) (void)b.Get(k);
  (void)b.Get("a");
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty inputs and inputs over 1 MiB (1 << 20 = 1048576 bytes) are skipped.
  if (size == 0 || size > (1 << 20)) return 0;
  // Static, so the path is built once per process and reused for every input.
  static const std::string path = TempPath();
  if (!WriteBytes(path, data, size)) return 0;

  // The read-only pass runs Check and then walks every top-level bucket; each error is ignored,
  // because only a crash counts as a failure.
  Options ro;
  ro.read_only = true;
  if (auto db = DB::Open(path, 0600, ro); !db.err) {
    (void)db.value->View([](Tx& tx) -> Error {
      (void)Check(tx, 20);
      return tx.ForEach([](std::string_view, Bucket& b) { return Walk(b, 0); });
    });
    (void)db.value->Close();
  }

  Options rw;
  rw.no_sync = true;
  rw.no_grow_sync = true;
  if (auto db = DB::Open(path, 0600, rw); !db.err) {
    (void)db.value->Update([](Tx& tx) -> Error {
      // Keys are gathered first and deleted after ForEach, so the bucket is not changed while it
      // is being iterated; then a 300-byte value and a second bucket are written, and a View
      // checks the result.
      auto b = tx.CreateBucketIfNotExists("reports");
      if (b.err) return b.err;
      std::vector<std::string> keys;
      (void)b.value->ForEach([&](std::string_view k, std::string_view) {
        if (keys.size() < 8) keys.emplace_back(k);
        return Error();
      });
      for (const std::string& k : keys) (void)b.value->Delete(k);
      if (Error e = b.value->Put("fuzz", std::string(300, 'f'))) return e;
      return tx.CreateBucketIfNotExists("other").err;
    });
    (void)db.value->View([](Tx& tx) -> Error {
      (void)Check(tx, 20);
      return {};
    });
    (void)db.value->Close();
  }
  // The file is removed after each input; the next call writes it again at the same path.
  unlink(path.c_str());
  return 0;
}
