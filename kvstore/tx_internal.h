#pragma once
// Internals of transactions and buckets: what a transaction holds while it runs (its snapshot,
// its mapping, the pages and nodes a write transaction makes) and how a bucket finds, loads,
// changes and writes back the pages of its tree.
//
// Thread-safety: a transaction and its buckets are used by one thread (see db.h). The write
// transaction holds its store's writer lock from DBImpl::BeginWrite to End; the functions
// below that touch what that lock guards (the free list, the file) say so to the analysis with
// DBImpl::AssertWriter.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvstore/internal.h"

namespace merovane::kvstore {

class BucketImpl;

// Deletes a bucket unless it lives inside its transaction (TxImpl::first_child_).
struct BucketDelete {
  bool owned = true;
  void operator()(BucketImpl* b) const;
};
using BucketPtr = std::unique_ptr<BucketImpl, BucketDelete>;

// A bucket of a transaction: the top-level bucket table (the transaction's root bucket) or a
// named bucket. Owned by its transaction (the root) or by its parent bucket.
class BucketImpl final : public Bucket {
 public:
  explicit BucketImpl(TxImpl* tx) : tx_(tx) {}

  TxImpl* tx_;
  uint64_t root_ = 0;      // page id of the root, 0 for an inline bucket
  uint64_t sequence_ = 0;
  std::string_view inline_;  // page image of an inline bucket
  Node* root_node_ = nullptr;
  std::map<uint64_t, Node*> nodes_;  // loaded nodes by page id
  std::map<std::string, BucketPtr, std::less<>> buckets_;  // opened children
  // In a read transaction, the child that lives in TxImpl::first_child_ is kept here instead
  // of in buckets_ (a map entry costs an allocation); its name points into the transaction's
  // mapping. A write transaction keeps every child in buckets_, which its commit walks.
  std::string_view first_child_name_;
  BucketImpl* first_child_ = nullptr;

  // The loaded node of page id when there is one (*node), else a checked view of the page.
  Error PageNode(uint64_t id, Node** node, PageView* view);
  // Finds key: *exact tells whether the element found has exactly that key.
  Error Seek(std::string_view key, Inode* found, bool* exact);
  // The lookup of Get and Nested: Seek, through SeekMapped when it applies. Damage is kept in
  // the transaction's error and gives false.
  bool Find(std::string_view key, Inode* found, bool* exact);
  // Seek over the mapped pages of a bucket whose tree the transaction has neither loaded nor
  // written, without building an Error: kRecheck when a check fails (see tx.cpp).
  enum class Probe { kFound, kAbsent, kRecheck };
  Probe SeekMapped(std::string_view key, Inode* found) const;
  // Loads page pgid as a node below parent (nullptr for the root).
  Result<Node*> LoadNode(uint64_t pgid, Node* parent);
  // Loads the nodes from the root to the leaf where key belongs; returns the leaf.
  Result<Node*> LoadPath(std::string_view key);
  // Opens the child bucket name whose bucket value (header and inline page) is value; damage
  // is kept in the transaction's error and gives nullptr.
  BucketImpl* OpenChild(std::string_view name, std::string_view value);
  // Visits the entries of the tree below page id in key order.
  Error Walk(uint64_t id, size_t depth, std::unordered_set<uint64_t>& seen,
             const std::function<Error(std::string_view, std::string_view)>& fn);
  // Frees every page of the tree below page id, and then of the whole tree.
  Error FreeTreeFrom(uint64_t id, size_t depth);
  Error FreeTree();
  // Commit: rebalances the nodes that lost entries, then writes the changed nodes of this
  // bucket and its children into new pages (small children inline into their value).
  Error Rebalance();
  bool Inlineable() const;
  Error Spill();
};

// A transaction. Owned by the caller of DB::Begin.
class TxImpl final : public Tx {
 public:
  TxImpl(DBImpl* db, bool writable) : db_(db), writable_(writable), root_bucket_(this) {}
  ~TxImpl() override;

  DBImpl* db_;
  bool writable_;
  bool open_ = true;
  Error err_;
  Meta meta_;
  BucketImpl root_bucket_;               // the top-level bucket table, part of the transaction
  BucketImpl* const root_ = &root_bucket_;
  std::vector<BucketPtr> dropped_buckets_;  // deleted, kept for pointers
  // The first bucket the transaction opens below the top level lives here rather than on the
  // heap: a short read of one bucket allocates no bucket. Never reused once taken.
  std::optional<BucketImpl> first_child_;
  uint64_t page_limit_ = 0;  // pages below this id may be read from the mapping
  const uint8_t* data_ = nullptr;  // the bytes of the mapping this transaction reads
  size_t map_len_ = 0;
  ReaderSlot* slot_ = nullptr;     // a read transaction's claim on its snapshot (and mapping)
  std::shared_ptr<Mapping> map_;   // the writer's hold on its mapping (a reader's is its slot)
  std::vector<std::shared_ptr<Mapping>> retained_;  // earlier mappings its data may point into
  std::map<uint64_t, std::vector<uint8_t>> pages_;  // pages allocated by this write tx
  std::vector<std::unique_ptr<Node>> node_arena_;
  std::vector<std::unique_ptr<char[]>> bytes_arena_;

  // Keeps the first damage found in the file; returns err.
  const Error& Damage(const Error& err) {
    if (!err_) err_ = err;
    return err;
  }
  // A checked view of tree page id, from this transaction's pages or the mapping.
  Error Page(uint64_t id, PageView* out);
  // A copy of bytes that lives as long as the transaction.
  std::string_view Keep(std::string_view bytes);
  Node* NewNode(BucketImpl* b, bool leaf);
  // Page management of a write transaction.
  Error FreePage(uint64_t id);
  Result<uint64_t> Allocate(size_t n);
  // Moves on to a new mapping, keeping the old one.
  void SwitchMapping(std::shared_ptr<Mapping> map) {
    if (map_) retained_.push_back(std::move(map_));
    map_ = std::move(map);
    data_ = map_->data;
    map_len_ = map_->len;
  }
  // Puts the free list back as the last commit left it.
  void RollbackWrite();
  // Ends the transaction (after commit or rollback), releasing the writer lock or the reader slot.
  void End();
};

inline void BucketDelete::operator()(BucketImpl* b) const {
  if (owned) delete b;
}

inline TxImpl& ImplOf(Tx& tx) { return static_cast<TxImpl&>(tx); }
inline const TxImpl& ImplOf(const Tx& tx) { return static_cast<const TxImpl&>(tx); }
inline BucketImpl& ImplOf(Bucket& b) { return static_cast<BucketImpl&>(b); }
inline const BucketImpl& ImplOf(const Bucket& b) { return static_cast<const BucketImpl&>(b); }

}  // namespace merovane::kvstore
