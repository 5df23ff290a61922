#pragma once
// Embedded single-file key/value store: named buckets of byte keys and values, each bucket a
// copy-on-write B+tree of fixed-size pages, with two meta pages that record the last commits.
//
// Thread safety:
//  - DB: every member function may be called from any thread at once. Read transactions run
//    concurrently with each other and with the one write transaction and never wait for it;
//    a second writer waits until the first has committed or rolled back. Close waits for the
//    running write transaction; read transactions still open keep their snapshot readable.
//  - Tx and Bucket: not thread-safe; a transaction and the buckets it hands out belong to the
//    thread that began it (its writer lock is released by that thread) and must end
//    (Commit/Rollback, or destruction) before the DB object is destroyed.
//  - FileIO: called by the store under its own locks; an implementation need not lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane::kvstore {

// Every system call the store makes on its file. Tests replace single calls to inject faults.
// The calls follow the POSIX conventions (return -1 / MAP_FAILED and set errno on failure).
class FileIO {
 public:
  virtual ~FileIO() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual int Flock(int fd, int operation);
  virtual int Fstat(int fd, struct stat* st);
  virtual ssize_t Pread(int fd, void* buf, size_t n, off_t offset);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual void* Mmap(size_t length, int prot, int flags, int fd);
  virtual int Munmap(void* addr, size_t length);
  virtual int Madvise(void* addr, size_t length, int advice);
};

struct Options {
  // How long Open keeps retrying the file lock that another process holds; zero waits forever.
  std::chrono::milliseconds lock_timeout{0};
  // Opens the file read-only under a shared lock; write transactions are refused.
  bool read_only = false;
  // Skips resizing and syncing the file when the mapping grows.
  bool no_grow_sync = false;
  // Skips the data syncs of a commit (the commit is then not durable against power loss).
  bool no_sync = false;
  // Extra flags for mmap.
  int mmap_flags = 0;
  // Page size of a newly created file (a power of two from 1024 to 65536); existing files keep
  // their own.
  uint32_t page_size = 4096;
  // File system calls; null means the real ones.
  std::shared_ptr<FileIO> io;
};

class DB;
class Tx;
class Bucket;
struct Node;
struct Mapping;

// The fields of a meta page (see format.h for their place in the page).
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;      // page id of the top-level tree's root
  uint64_t sequence = 0;  // top-level sequence
  uint64_t freelist = 0;  // page id of the free-list page
  uint64_t pgid = 0;      // high-water mark: number of pages in use
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Bucket: a set of key/value entries (and nested buckets) in key order. Handed out by a
// transaction, owned by it, and valid until it ends.
class Bucket {
 public:
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value under key; nothing when absent or when the key names a nested bucket. The bytes
  // stay valid until the transaction ends. Damage found in the file on the way makes it return
  // nothing and is kept in Tx::Err().
  std::optional<std::string_view> Get(std::string_view key);
  // Inserts or replaces a plain value. The bytes are copied.
  Error Put(std::string_view key, std::string_view value);
  // Removes key if present; an absent key is no error.
  Error Delete(std::string_view key);
  // Visits every entry in ascending bytewise key order. A nested bucket is handed on with a
  // value whose data() is nullptr. The first error the visitor returns stops the walk and is
  // returned.
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn);

  // Nested buckets (the top-level bucket table is reached through Tx). Nested returns
  // nullptr when absent or when the name holds a plain value.
  kvstore::Bucket* Nested(std::string_view name);
  Result<kvstore::Bucket*> CreateBucket(std::string_view name);
  Result<kvstore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);

  Tx& tx() const { return *tx_; }
  bool Writable() const;

 private:
  friend class Tx;
  friend class DB;
  friend struct Node;
  friend class Impl;
  explicit Bucket(Tx* tx);
  Tx* tx_;
  uint64_t root_ = 0;      // page id of the root, 0 for an inline bucket
  uint64_t sequence_ = 0;
  std::string_view inline_;  // page image of an inline bucket
  Node* root_node_ = nullptr;
  std::map<uint64_t, Node*> nodes_;  // loaded nodes by page id
  std::map<std::string, std::unique_ptr<kvstore::Bucket>, std::less<>> buckets_;  // opened children
};

// Tx: a read or write transaction. Ends with Commit or Rollback; destruction rolls back.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Top-level buckets by name; nullptr when absent or when the name holds a plain value.
  kvstore::Bucket* Bucket(std::string_view name);
  Result<kvstore::Bucket*> CreateBucket(std::string_view name);
  Result<kvstore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // Visits the top-level buckets in name order.
  Error ForEach(const std::function<Error(std::string_view name, kvstore::Bucket& b)>& fn);

  Error Commit();
  Error Rollback();

  bool Writable() const { return writable_; }
  // The transaction id: that of the snapshot (read) or of the commit to come (write).
  uint64_t ID() const;
  // The first damage found in the file while this transaction read it (Get cannot report
  // one itself); the runners and Commit return it.
  const Error& Err() const { return err_; }
  DB& db() const { return *db_; }

 private:
  friend class DB;
  friend class kvstore::Bucket;
  friend struct Node;
  friend class Impl;
  Tx(DB* db, bool writable);
  DB* db_;
  bool writable_;
  bool open_ = true;
  Error err_;
  Meta meta_;
  std::unique_ptr<kvstore::Bucket> root_;
  std::vector<std::unique_ptr<kvstore::Bucket>> dropped_buckets_;  // deleted, kept for pointers
  uint64_t page_limit_ = 0;  // pages below this id may be read from the mapping
  std::shared_ptr<Mapping> map_;                 // the mapping this transaction reads
  std::vector<std::shared_ptr<Mapping>> retained_;  // earlier mappings its data may point into
  std::map<uint64_t, std::vector<uint8_t>> pages_;  // pages allocated by this write tx
  std::vector<std::unique_ptr<Node>> node_arena_;
  std::vector<std::unique_ptr<char[]>> bytes_arena_;
};

// DB: an open store file.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating it with mode when absent) the store file at path.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode,
                                          const Options& options);
  Error Close();

  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Read runner: fn runs on a snapshot of the last commit; always rolled back.
  Error View(const std::function<Error(Tx&)>& fn);
  // Write runner: commits when fn returns no error, else rolls back and returns fn's error.
  Error Update(const std::function<Error(Tx&)>& fn);

  const std::string& Path() const { return path_; }
  uint32_t PageSize() const;

 private:
  friend class Tx;
  friend class kvstore::Bucket;
  friend struct Node;
  friend class Impl;
  DB();

 public:
  struct State;  // defined in the store's internals

 private:
  std::string path_;
  std::unique_ptr<State> s_;
};

}  // namespace merovane::kvstore
