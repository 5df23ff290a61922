#pragma once
// Internals shared by the store's source files: the byte layout of pages, the in-memory nodes
// of a write transaction, the free list and the open store's state.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvstore/check.h"
#include "kvstore/db.h"

namespace merovane::kvstore {

// Page layout.
inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr uint64_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElements = 65534;
inline constexpr uint16_t kFreelistOverflowCount = 0xFFFF;
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr size_t kMaxTreeDepth = 64;

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

uint64_t Fnv1a64(const uint8_t* data, size_t n);

// Meta page fields at offsets 16..79.
Meta DecodeMeta(const uint8_t* page);
void EncodeMeta(const Meta& m, uint8_t* page);  // fields only, checksum included as given
uint64_t MetaChecksum(const Meta& m);
// "checksum error", "invalid database", "version mismatch", or success.
Error ValidateMeta(const uint8_t* page);

std::string PageError(uint64_t id, const std::string& what);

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

// An in-memory copy of a branch or leaf node that a write transaction changes.
struct Node {
  kvstore::Bucket* bucket = nullptr;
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
  const std::vector<uint64_t>& ids() const { return ids_; }

 private:
  std::vector<uint64_t> ids_;                           // sorted free ids
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // txid -> ids freed by it
  std::unordered_set<uint64_t> cache_;                  // every free or pending id
};

// Reads the ids of a free-list page into ids (unsorted check only of bounds).
Error ReadFreelistIds(const uint8_t* page, size_t len, uint64_t page_id,
                      std::vector<uint64_t>* ids);

// A read-only shared mapping of the file. Transactions hold it while they run, so a mapping
// replaced by a larger one stays valid for the readers (and the writer) that still use it; it
// is released when the last of them ends.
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

struct DB::State {
  std::shared_ptr<FileIO> io;
  Options options;
  int fd = -1;
  uint32_t page_size = 4096;

  // Lock order: writer_mu, then meta_mu.
  std::mutex writer_mu;  // held by the write transaction from begin to end
  std::mutex meta_mu;    // held briefly while a transaction begins or ends

  // The current mapping; guarded by meta_mu, replaced only by the writer (or Open/Close).
  std::shared_ptr<Mapping> map;

  bool opened = false;            // guarded by meta_mu
  Meta meta;                      // the last commit; guarded by meta_mu
  uint64_t file_size = 0;         // guarded by meta_mu (written by the writer)
  std::vector<uint64_t> readers;  // txids of open read transactions; guarded by meta_mu
  Freelist freelist;              // guarded by writer_mu (and meta_mu at write begin)
  Tx* rwtx = nullptr;             // guarded by writer_mu
};

// Access to private parts for the checker and the internals.
class Impl {
 public:
  static DB::State& state(DB& db) { return *db.s_; }
  static const Meta& meta(const Tx& tx) { return tx.meta_; }
  static uint64_t page_limit(const Tx& tx) { return tx.page_limit_; }
  static const uint8_t* data(const Tx& tx) { return tx.map_->data; }
  static uint32_t page_size(const Tx& tx) { return tx.db_->s_->page_size; }

  // Tree pages and loaded nodes.
  static Error Page(Tx& tx, uint64_t id, PageView* out);
  static Error PageNode(kvstore::Bucket& b, uint64_t id, Node** node, PageView* view);
  static std::string_view Keep(Tx& tx, std::string_view bytes);
  static Error Seek(kvstore::Bucket& b, std::string_view key, Inode* found, bool* exact);
  static Node* NewNode(Tx& tx, kvstore::Bucket* b, bool leaf);
  static Result<Node*> LoadNode(kvstore::Bucket& b, uint64_t pgid, Node* parent);
  static Result<Node*> LoadPath(kvstore::Bucket& b, std::string_view key);
  static kvstore::Bucket* OpenBucket(kvstore::Bucket& parent, std::string_view name, std::string_view value);
  static Error Walk(kvstore::Bucket& b, uint64_t id, size_t depth, std::unordered_set<uint64_t>& seen,
                    const std::function<Error(std::string_view, std::string_view)>& fn);
  // Page management of a write transaction.
  static Error FreePage(Tx& tx, uint64_t id);
  static Error FreeNode(Node* n);
  static Error FreeTreeFrom(kvstore::Bucket& b, uint64_t id, size_t depth);
  static Error FreeTree(kvstore::Bucket& b);
  static Result<uint64_t> Allocate(Tx& tx, size_t n);
  static Error RebalanceNode(Node* n);
  static Error RebalanceBucket(kvstore::Bucket& b);
  static Error SpillNode(Node* n);
  static bool Inlineable(kvstore::Bucket& b);
  static Error SpillBucket(kvstore::Bucket& b);
  static void End(Tx& tx);
  static void SwitchMapping(Tx& tx, std::shared_ptr<Mapping> map) {
    if (tx.map_) tx.retained_.push_back(std::move(tx.map_));
    tx.map_ = std::move(map);
  }
  static void RollbackWrite(Tx& tx);
};

}  // namespace merovane::kvstore
