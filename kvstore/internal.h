#pragma once
// Internals shared by the store's source files: meta pages, checked views of tree pages, the
// in-memory nodes of a write transaction, the free list, the file mapping and the open store
// behind DB (with its locks). Transactions and buckets are in tx_internal.h.

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "kvstore/db.h"
#include "kvstore/layout.h"

namespace merovane::kvstore {

// The text of errno, for the messages of failed system calls.
inline std::string SysError() { return std::strerror(errno); }

// A page size the store can use: a power of two from kMinPageSize to kMaxPageSize.
inline bool ValidPageSize(uint32_t p) { return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0; }

class BucketImpl;
class TxImpl;

// The fields of a meta page (their offsets are in layout.h).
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

uint64_t Fnv1a64(const uint8_t* data, size_t n);

Meta DecodeMeta(const uint8_t* page);
void EncodeMeta(const Meta& m, uint8_t* page);  // fields only, checksum included as given
uint64_t MetaChecksum(const Meta& m);
// kCorruption "checksum error", "invalid database" or "version mismatch", or success.
Error ValidateMeta(const uint8_t* page);

// "page <id>: <what>", the form of every message about a damaged page.
std::string PageError(uint64_t id, const std::string& what);
// The same as a kCorruption error.
inline Error PageCorruption(uint64_t id, const std::string& what) { return Error::Corruption(PageError(id, what)); }

// A bounds-checked view of a branch or leaf page, or of an inline bucket's page image.
struct PageView {
  const uint8_t* p = nullptr;
  size_t len = 0;
  uint64_t id = 0;  // page id, or 0 for an inline image
  uint16_t flags = 0;
  uint16_t count = 0;
  bool is_leaf() const { return (flags & kLeafPage) != 0; }
};

// Checks the header of a tree page (branch or leaf) or inline image of len bytes.
Error MakeTreeView(const uint8_t* p, size_t len, uint64_t id, PageView* out);

struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;
  std::string_view key;
  std::string_view value;
};

// Element i of a checked view; bounds are checked against the view.
Error ReadElement(const PageView& v, size_t i, Inode* out);
// Only the key of element i.
Error ReadKey(const PageView& v, size_t i, std::string_view* key);
// True when key a sorts before key b in bytewise order. Keys of eight bytes or more are told
// apart by their first eight bytes read as one big-endian number where they differ there,
// which saves the library call on most steps of a binary search.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  return a < b;
}

// a == b. Keys of eight bytes or more are compared by their first and their last eight bytes
// (the two reads overlap for keys shorter than 16) before the library call, which is needed
// only for the middle of keys longer than 16 bytes.
inline bool KeyEqual(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  uint64_t x, y;
  std::memcpy(&x, a.data(), 8);
  std::memcpy(&y, b.data(), 8);
  if (x != y) return false;
  std::memcpy(&x, a.data() + n - 8, 8);
  std::memcpy(&y, b.data() + n - 8, 8);
  if (x != y) return false;
  return n <= 16 || std::memcmp(a.data() + 8, b.data() + 8, n - 16) == 0;
}

// The key of element i of a leaf (kLeaf) or branch view when it lies inside the view and is
// not empty, else false (ReadKey then tells what is wrong). A search that knows the page's
// kind calls it directly and tests the kind once per page rather than once per step.
template <bool kLeaf>
[[gnu::always_inline]] inline bool KeyAt(const PageView& v, size_t i, std::string_view* key) {
  const uint64_t at = kPageHeaderSize + i * kElementSize;
  const uint8_t* e = v.p + at;
  uint64_t start = at, ksize, vsize = 0;
  if constexpr (kLeaf) {
    start += Load32(e + layout::kLeafElementPos);
    ksize = Load32(e + layout::kLeafElementKeySize);
    vsize = Load32(e + layout::kLeafElementValueSize);
  } else {
    start += Load32(e + layout::kBranchElementPos);
    ksize = Load32(e + layout::kBranchElementKeySize);
  }
  if (ksize == 0 || start + ksize + vsize > v.len) return false;
  *key = std::string_view(reinterpret_cast<const char*>(v.p + start), ksize);
  return true;
}

// The same for a view of either kind. Inline: the binary search of every lookup runs on it.
[[gnu::always_inline]] inline bool KeyInView(const PageView& v, size_t i, std::string_view* key) {
  return v.is_leaf() ? KeyAt<true>(v, i, key) : KeyAt<false>(v, i, key);
}

// An in-memory copy of a branch or leaf node that a write transaction changes. Nodes belong to
// the transaction's arena; the bytes their keys and values point at belong to the transaction
// or to a mapping it holds.
struct Node {
  BucketImpl* bucket = nullptr;
  bool is_leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string_view key;  // the key under which the parent refers to this node
  uint64_t pgid = 0;     // page it was read from, 0 for a new or inline node
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  size_t Size() const;
  bool SizeLessThan(size_t v) const;
  size_t MinKeys() const { return is_leaf ? 1 : 2; }
  Node* Root() {
    Node* n = this;
    while (n->parent) n = n->parent;
    return n;
  }
  // Index of the first inode whose key is >= key.
  size_t LowerBound(std::string_view key) const;
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t pgid, uint32_t flags);
  void Del(std::string_view key);
  void RemoveChild(Node* child);
  // Writes header flags/count, elements and data into buf (at least Size() bytes).
  void Write(uint8_t* buf) const;

  // The commit's work on a node (tx.cpp): merges a node that shrank below a quarter page or
  // its minimum key count with a sibling, and writes a node and its children into new pages,
  // split to fit; Free gives the page it was read from back to the free list.
  Error Rebalance();
  Error Spill();
  Error Free();
};

// Free pages and the pages freed by recent write transactions that readers may still see.
class Freelist {
 public:
  // Ids from a free-list page; every id must be in [2, limit).
  Error Read(const uint8_t* page, size_t len, uint64_t page_id, uint64_t limit);
  // As Read, leaving out every id that is pending.
  Error Reload(const uint8_t* page, size_t len, uint64_t page_id, uint64_t limit);
  // First run of n consecutive free ids; 0 when there is none.
  uint64_t Allocate(size_t n);
  Error Free(uint64_t txid, uint64_t id, uint32_t overflow);
  // Moves pending lists of transactions up to txid into the free ids.
  void Release(uint64_t txid);
  void Rollback(uint64_t txid);
  size_t Count() const { return ids_.size() + PendingCount(); }
  size_t PendingCount() const;
  size_t Size() const { return kPageHeaderSize + 8 * Count(); }
  std::vector<uint64_t> All() const;
  // Writes flags, count and ids into a page buffer.
  void Write(uint8_t* page) const;
  const std::vector<uint64_t>& ids() const { return ids_; }  // the free ids, for tests

 private:
  std::vector<uint64_t> ids_;                           // sorted free ids
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // txid -> ids freed by it
  std::unordered_set<uint64_t> cache_;                  // every free or pending id
};

// Reads the ids of a free-list page into ids (unsorted check only of bounds).
Error ReadFreelistIds(const uint8_t* page, size_t len, uint64_t page_id, std::vector<uint64_t>* ids);

// A read-only shared mapping of the file. The snapshots that readers claim and the write
// transaction hold it, so a mapping replaced by a larger one stays valid for the readers (and
// the writer) that still use it; it is released once the last of them lets go.
struct Mapping {
  const uint8_t* data = nullptr;
  size_t len = 0;
  std::shared_ptr<FileIO> io;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data) io->Munmap(const_cast<uint8_t*>(data), len);
  }
};

// What a read transaction starts from: the last commit, the mapping that covers it and the
// pages below page_limit that may be read from it. Made and published by the writer (or
// Open), never changed after; freed once it is neither current nor claimed by a reader.
struct Snapshot {
  Meta meta;
  std::shared_ptr<Mapping> map;
  uint64_t page_limit = 0;
};

// A read transaction's claim on a snapshot: it holds the snapshot's address while the
// transaction runs and nullptr while free. Slots come in chunks; a chunk is added when every
// slot of the ones before is taken, and chunks live as long as the store object. Each slot has
// a cache line of its own, so readers on different cores do not share one.
struct alignas(64) ReaderSlot {
  std::atomic<const Snapshot*> snapshot{nullptr};
};
struct ReaderSlotChunk {
  static constexpr size_t kSlots = 32;
  ReaderSlot slots[kSlots];
  std::atomic<ReaderSlotChunk*> next{nullptr};
};

// The open store behind DB.
//
// Read transactions take no lock. The writer publishes the last commit, with the mapping that
// covers it, as an immutable Snapshot in current_; a reader claims it in a ReaderSlot of its
// own and checks that it is still current (see BeginRead in db.cpp for why that suffices), and
// gives the slot back when it ends. The writer frees a replaced snapshot (and with its last
// holder the old mapping) only once no slot names it, and computes from the slots the oldest
// commit a reader still sees, whose pages the free list keeps.
//
// Locks. Lock order: writer_mu_, then reclaim_mu_.
//  - writer_mu_ is held by the write transaction from its begin to its end, and by Open and
//    Close; it guards what only the writer changes: the file descriptor's writes, the free
//    list, the current write transaction and the writer's view of the last commit (meta_,
//    map_, file_size_, opened_).
//  - reclaim_mu_ guards the replaced snapshots that readers may still hold. The writer takes
//    it briefly when it publishes or begins; a reader takes it only when it ends after Close.
//  - current_ and the reader slots are atomics, read and written without a lock.
// The fields above the locks are set by Open before the object is handed out and not changed
// after, so they are read without a lock.
class DBImpl final : public DB {
 public:
  DBImpl() = default;
  ~DBImpl() override;

  std::string path_;
  std::shared_ptr<FileIO> io_;
  Options options_;
  uint32_t page_size_ = 4096;

  Mutex writer_mu_;  // held by the write transaction from begin to end
  Mutex reclaim_mu_ MEROVANE_ACQUIRED_AFTER(writer_mu_);  // held briefly; see above

  int fd_ MEROVANE_GUARDED_BY(writer_mu_) = -1;
  Freelist freelist_ MEROVANE_GUARDED_BY(writer_mu_);
  TxImpl* rwtx_ MEROVANE_GUARDED_BY(writer_mu_) = nullptr;

  // The writer's view: the current mapping (replaced only by the writer, Open or Close), the
  // last commit and the file size. Readers see them through current_.
  std::shared_ptr<Mapping> map_ MEROVANE_GUARDED_BY(writer_mu_);
  bool opened_ MEROVANE_GUARDED_BY(writer_mu_) = false;
  Meta meta_ MEROVANE_GUARDED_BY(writer_mu_);             // the last commit
  uint64_t file_size_ MEROVANE_GUARDED_BY(writer_mu_) = 0;

  // The snapshot new read transactions start from; nullptr while the store is not open.
  std::atomic<Snapshot*> current_{nullptr};
  ReaderSlotChunk slots_;  // the first chunk of reader slots
  std::vector<Snapshot*> retired_ MEROVANE_GUARDED_BY(reclaim_mu_);  // replaced, maybe still held

  // The work of DB::Open on a fresh object: opens, locks, creates or checks the file, maps it
  // and reads the free list. On failure the caller closes the file.
  Error OpenFile(uint32_t mode) MEROVANE_REQUIRES(writer_mu_) MEROVANE_EXCLUDES(reclaim_mu_);
  // Releases the mapping (when no reader holds it) and the file.
  Error CloseFile() MEROVANE_EXCLUDES(writer_mu_, reclaim_mu_);

  // Sets up tx as a read transaction on the current snapshot, claiming a reader slot.
  Error StartRead(TxImpl* tx) MEROVANE_EXCLUDES(reclaim_mu_);
  Result<std::unique_ptr<Tx>> BeginRead() MEROVANE_EXCLUDES(reclaim_mu_);
  Result<std::unique_ptr<Tx>> BeginWrite() MEROVANE_EXCLUDES(writer_mu_, reclaim_mu_);
  // Ends the write transaction: gives up the writer lock it took in BeginWrite.
  void EndWrite() MEROVANE_RELEASE(writer_mu_);
  // Ends a read transaction: gives its slot back.
  void EndRead(ReaderSlot* slot) MEROVANE_EXCLUDES(reclaim_mu_);
  // Tells the thread-safety analysis that the write transaction tx holds the writer lock (it
  // took it in BeginWrite, in a call the analysis does not follow); checks it in debug builds.
  void AssertWriter(const TxImpl* tx) const MEROVANE_THREAD_ANNOTATION(assert_capability(writer_mu_));

  // Makes meta_ with map_ the snapshot that read transactions start from (nothing when the
  // store is not open), and frees the replaced snapshots no reader holds.
  void Publish() MEROVANE_REQUIRES(writer_mu_) MEROVANE_EXCLUDES(reclaim_mu_);

  // Writes all of buf at offset, in pieces of at most kMaxValueSize bytes.
  Error WriteAll(const uint8_t* buf, size_t n, uint64_t offset) MEROVANE_REQUIRES(writer_mu_);
  Error SyncData() MEROVANE_REQUIRES(writer_mu_);
  // Replaces the mapping by one of at least min_size bytes (growing the file to the mapping's
  // length when grow-sync is on). Transactions keep the mapping they began with; tx, when
  // given, is the write transaction that moves on to the new one (keeping the old, which its
  // nodes may still point into).
  Error Remap(uint64_t min_size, TxImpl* tx) MEROVANE_REQUIRES(writer_mu_) MEROVANE_EXCLUDES(reclaim_mu_);

 private:
  // Sets up the transaction that BeginWrite hands out once it holds the writer lock.
  Result<std::unique_ptr<Tx>> StartWrite() MEROVANE_REQUIRES(writer_mu_) MEROVANE_EXCLUDES(reclaim_mu_);
  // Writes the first four pages of a new file.
  Error CreateFile() MEROVANE_REQUIRES(writer_mu_);
  // Reads the page size from the first meta page of an existing file.
  Error ReadPageSize() MEROVANE_REQUIRES(writer_mu_);
  // Picks the current meta page and checks its fields and the free list it names.
  Error LoadMeta() MEROVANE_REQUIRES(writer_mu_) MEROVANE_EXCLUDES(reclaim_mu_);
  // Takes a free reader slot, claiming it for snapshot s.
  ReaderSlot* ClaimSlot(const Snapshot* s);
  // Replaces the current snapshot by next (may be nullptr) and retires the old one.
  void Replace(Snapshot* next) MEROVANE_EXCLUDES(reclaim_mu_);
  // Frees the retired snapshots that no reader slot names; returns the oldest txid that a
  // slot names (UINT64_MAX when none).
  uint64_t Reclaim() MEROVANE_REQUIRES(reclaim_mu_);
};

inline DBImpl& ImplOf(DB& db) { return static_cast<DBImpl&>(db); }
inline const DBImpl& ImplOf(const DB& db) { return static_cast<const DBImpl&>(db); }

}  // namespace merovane::kvstore
