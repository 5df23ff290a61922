#pragma once
// kvstore: an embedded key/value store kept in a single file.
//
// A store file holds named buckets; a bucket holds entries of byte keys and byte values in
// bytewise key order, and may hold nested buckets. Everything is read and written through
// transactions: any number of read transactions, each seeing the last commit as it was when it
// began, and one write transaction at a time, whose changes become visible and durable
// together when it commits. A crash leaves the file at its last commit.
//
//   Result<std::unique_ptr<DB>> db = DB::Open(path, 0640, Options{});
//   if (db.err) return db.err;
//   Error err = db.value->Update([](Tx& tx) -> Error {
//     Result<Bucket*> b = tx.CreateBucketIfNotExists("reports");
//     if (b.err) return b.err;
//     return b.value->Put("key", "value");
//   });
//
// Errors: a call that can fail returns an Error, empty on success. Its message is for people
// and its kind is for code to branch on:
//   kInvalidArgument  the input or the call is not acceptable: an empty or too large key or
//                     bucket name, a too large value, a plain value where a bucket is expected
//                     or the other way round, a change in a read transaction or in a read-only
//                     store, a call on an ended transaction or a closed store, a bad page size
//   kAlreadyExists    CreateBucket of a name that holds a bucket already
//   kNotFound         DeleteBucket of a name that holds nothing
//   kCorruption       the file breaks its format; damage found in a page names it ("page N: ...")
//   kIOError          a system call on the file failed
//   kBusy             another process held the file's lock for longer than lock_timeout
//
// Thread safety:
//  - DB: every member function may be called from any thread at once. Read transactions run
//    concurrently with each other and with the one write transaction and never wait for it:
//    beginning and ending one takes no lock (each claims a reader slot of its own); a second
//    writer waits until the first has committed or rolled back. Close waits for the running
//    write transaction; read transactions still open keep their snapshot readable.
//  - Tx and Bucket: not thread-safe; a transaction and the buckets it hands out belong to the
//    thread that began it (its writer lock is released by that thread) and must end
//    (Commit/Rollback, or destruction) before the DB object is destroyed.
//  - FileIO: called by the store under its own locks; an implementation need not lock.
//
// The byte layout of the file is described in kvstore/layout.h.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace merovane::kvstore {

class Bucket;
class FileIO;
class Tx;
struct Options;

// DB: an open store file. Made by Open and owned by the caller; destroying it closes the file.
class DB {
 public:
  // Opens the store file at path under an exclusive lock (a shared one when read-only),
  // creating it with mode when absent. Waits up to options.lock_timeout for another process's
  // lock (kBusy after). Errors: kIOError when the file cannot be opened, locked, read,
  // written or mapped; kCorruption when its meta pages or free list are damaged;
  // kInvalidArgument for a bad options.page_size when creating.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options& options);

  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Releases the file and its lock after the running write transaction has ended; later
  // Begin calls fail with kInvalidArgument ("database not open"). Read transactions still open
  // keep reading their snapshot. Closing a closed store does nothing. kIOError when the file
  // cannot be unmapped or closed.
  Error Close();

  // Begins a transaction, owned by the caller. A write transaction waits for the one running.
  // kInvalidArgument when the store is closed, or for a write in a read-only store.
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Read runner: fn runs on a snapshot of the last commit, which is then rolled back. Returns
  // fn's error, else the damage the transaction met (Tx::Err), else the error of Begin.
  Error View(const std::function<Error(Tx&)>& fn);
  // Write runner: commits when fn returns no error, else rolls back and returns fn's error.
  // Returns the error of Begin or Commit otherwise.
  Error Update(const std::function<Error(Tx&)>& fn);

  // The path given to Open.
  const std::string& Path() const;
  // The file's page size in bytes.
  uint32_t PageSize() const;

 protected:
  DB() = default;  // the store's internals make the one implementation
};

// Tx: a read or write transaction. Ends with Commit or Rollback; destruction rolls back. The
// buckets and bytes it hands out are valid until it ends.
class Tx {
 public:
  virtual ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The top-level bucket name, owned by the transaction; nullptr when absent, when the name
  // holds a plain value, or when the transaction has ended.
  kvstore::Bucket* Bucket(std::string_view name);
  // Creates a top-level bucket. kAlreadyExists when it exists, kInvalidArgument for an empty
  // or too large name, a name holding a plain value or a read transaction.
  Result<kvstore::Bucket*> CreateBucket(std::string_view name);
  // As CreateBucket, but an existing bucket of that name is returned.
  Result<kvstore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes a top-level bucket with everything in it. kNotFound when absent.
  Error DeleteBucket(std::string_view name);
  // Visits the top-level buckets in name order; the first error fn returns stops the walk.
  Error ForEach(const std::function<Error(std::string_view name, kvstore::Bucket& b)>& fn);

  // Writes the changes and makes them the last commit. The transaction has ended afterwards,
  // also when it fails: then the file and the store stay at the previous commit. Returns the
  // damage met before (Err), kIOError when writing or syncing fails, kInvalidArgument for a
  // read transaction.
  Error Commit();
  // Discards the changes and ends the transaction.
  Error Rollback();

  bool Writable() const;
  // The transaction id: that of the snapshot (read) or of the commit to come (write).
  uint64_t ID() const;
  // The first damage (kCorruption) found in the file while this transaction read it, which
  // Get cannot report itself; the runners and Commit return it.
  const Error& Err() const;
  DB& db() const;

 protected:
  Tx() = default;  // made by DB::Begin only
};

// Bucket: a set of key/value entries (and nested buckets) in key order. Handed out by a
// transaction, owned by it, and valid until it ends.
class Bucket {
 public:
  virtual ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The value under key; nothing when absent or when the key names a nested bucket. The bytes
  // stay valid until the transaction ends. Damage found in the file on the way makes it return
  // nothing and is kept in Tx::Err().
  std::optional<std::string_view> Get(std::string_view key);
  // Inserts or replaces a plain value. The bytes are copied. kInvalidArgument for an empty or
  // too large key, a too large value, a key that names a nested bucket, or a read transaction.
  Error Put(std::string_view key, std::string_view value);
  // Removes key if present; an absent key is no error. kInvalidArgument when key names a
  // nested bucket or in a read transaction.
  Error Delete(std::string_view key);
  // Visits every entry in ascending bytewise key order. A nested bucket is handed on with a
  // value whose data() is nullptr. The first error the visitor returns stops the walk and is
  // returned; so is damage found on the way (kCorruption, also kept in Tx::Err()).
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn);

  // Nested buckets, with the errors of their Tx counterparts (the top-level bucket table is
  // reached through Tx). Nested returns nullptr when absent or when the name holds a plain
  // value.
  kvstore::Bucket* Nested(std::string_view name);
  Result<kvstore::Bucket*> CreateBucket(std::string_view name);
  Result<kvstore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);

  // The transaction that handed out this bucket.
  Tx& tx() const;
  bool Writable() const;

 protected:
  Bucket() = default;  // made by transactions only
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

}  // namespace merovane::kvstore
