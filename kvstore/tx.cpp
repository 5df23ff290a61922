// Transactions and buckets: lookups through pages and loaded nodes, changes in memory, and the
// commit that rebalances, spills the changed nodes into new pages and writes the meta page.

#include <algorithm>
#include <unordered_set>

#include "kvstore/internal.h"
#include "kvstore/tx_internal.h"

namespace merovane::kvstore {

namespace {
const Error kTxClosed("tx closed");
const Error kTxNotWritable("tx not writable");
}  // namespace

// ---- Page access ----

Error Impl::Page(Tx& tx, uint64_t id, PageView* out) {
  auto it = tx.pages_.find(id);
  if (it != tx.pages_.end()) return MakeTreeView(it->second.data(), it->second.size(), id, out);
  DB::State& s = *tx.db_->s_;
  if (id < 2) return Error(PageError(id, "a meta page cannot be part of a tree"));
  if (id >= tx.page_limit_)
    return Error(PageError(id, "beyond the high-water mark " + std::to_string(tx.page_limit_)));
  const uint8_t* p = tx.map_->data + id * s.page_size;
  uint64_t header_id = Load64(p);
  if (header_id != id) return Error(PageError(id, "header names page " + std::to_string(header_id)));
  uint64_t overflow = Load32(p + 12);
  if (id + overflow >= tx.page_limit_) return Error(PageError(id, "overflow runs past the high-water mark"));
  return MakeTreeView(p, (overflow + 1) * s.page_size, id, out);
}

Error Impl::PageNode(kvstore::Bucket& b, uint64_t id, Node** node, PageView* view) {
  *node = nullptr;
  if (b.root_ == 0) {
    if (id != 0) return Error(PageError(id, "referenced from an inline bucket"));
    if (b.root_node_) {
      *node = b.root_node_;
      return {};
    }
    return MakeTreeView(reinterpret_cast<const uint8_t*>(b.inline_.data()), b.inline_.size(), 0, view);
  }
  if (!b.nodes_.empty()) {
    auto it = b.nodes_.find(id);
    if (it != b.nodes_.end()) {
      *node = it->second;
      return {};
    }
  }
  return Page(*b.tx_, id, view);
}

std::string_view Impl::Keep(Tx& tx, std::string_view bytes) {
  auto buf = std::make_unique<char[]>(bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());
  std::string_view kept(buf.get(), bytes.size());
  tx.bytes_arena_.push_back(std::move(buf));
  return kept;
}

// ---- Lookups ----

namespace {

// Index of the first element whose key is >= key.
Error LowerBound(const PageView& v, std::string_view key, size_t* index) {
  size_t lo = 0, hi = v.count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view k;
    if (Error err = ReadKey(v, mid, &k)) return err;
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  *index = lo;
  return {};
}

}  // namespace

Error Impl::Seek(kvstore::Bucket& b, std::string_view key, Inode* found, bool* exact) {
  *exact = false;
  uint64_t id = b.root_;
  for (size_t depth = 0;; depth++) {
    if (depth > kMaxTreeDepth) return Error(PageError(id, "tree deeper than " + std::to_string(kMaxTreeDepth) + " levels"));
    Node* n;
    PageView v;
    if (Error err = PageNode(b, id, &n, &v)) return err;
    if (n) {
      size_t i = n->LowerBound(key);
      if (n->is_leaf) {
        if (i < n->inodes.size() && n->inodes[i].key == key) {
          *found = n->inodes[i];
          *exact = true;
        }
        return {};
      }
      if (n->inodes.empty()) return Error(PageError(n->pgid, "empty branch node"));
      if (!(i < n->inodes.size() && n->inodes[i].key == key) && i > 0) i--;
      if (i >= n->inodes.size()) i = n->inodes.size() - 1;
      id = n->inodes[i].pgid;
      continue;
    }
    size_t i;
    if (Error err = LowerBound(v, key, &i)) return err;
    if (v.is_leaf()) {
      if (i < v.count) {
        Inode in;
        if (Error err = ReadElement(v, i, &in)) return err;
        if (in.key == key) {
          *found = in;
          *exact = true;
        }
      }
      return {};
    }
    if (v.count == 0) return Error(PageError(v.id, "empty branch page"));
    Inode in;
    if (i < v.count) {
      if (Error err = ReadElement(v, i, &in)) return err;
      if (in.key != key && i > 0) i--;
    } else {
      i = v.count - 1;
    }
    if (Error err = ReadElement(v, i, &in)) return err;
    if (in.pgid == v.id) return Error(PageError(v.id, "branch element points at its own page"));
    id = in.pgid;
  }
}

Node* Impl::NewNode(Tx& tx, kvstore::Bucket* b, bool leaf) {
  tx.node_arena_.push_back(std::make_unique<Node>());
  Node* n = tx.node_arena_.back().get();
  n->bucket = b;
  n->is_leaf = leaf;
  return n;
}

Result<Node*> Impl::LoadNode(kvstore::Bucket& b, uint64_t pgid, Node* parent) {
  auto it = b.nodes_.find(pgid);
  if (it != b.nodes_.end()) {
    if (it->second->parent != parent) return {nullptr, Error(PageError(pgid, "referenced from two places"))};
    return {it->second, {}};
  }
  PageView v;
  if (b.root_ == 0) {
    if (pgid != 0) return {nullptr, Error(PageError(pgid, "referenced from an inline bucket"))};
    if (Error err = MakeTreeView(reinterpret_cast<const uint8_t*>(b.inline_.data()), b.inline_.size(), 0, &v))
      return {nullptr, err};
    if (!v.is_leaf()) return {nullptr, Error("inline bucket holds a branch page")};
  } else {
    if (parent && pgid == parent->pgid) return {nullptr, Error(PageError(pgid, "branch element points at its own page"))};
    if (Error err = Page(*b.tx_, pgid, &v)) return {nullptr, err};
  }
  Node* n = NewNode(*b.tx_, &b, v.is_leaf());
  n->pgid = pgid;
  n->parent = parent;
  n->inodes.resize(v.count);
  for (size_t i = 0; i < v.count; i++) {
    if (Error err = ReadElement(v, i, &n->inodes[i])) return {nullptr, err};
    if (i > 0 && !(n->inodes[i - 1].key < n->inodes[i].key))
      return {nullptr, Error(PageError(pgid, "keys out of order at element " + std::to_string(i)))};
  }
  if (!n->inodes.empty()) n->key = n->inodes[0].key;
  if (parent) parent->children.push_back(n);
  else b.root_node_ = n;
  b.nodes_[pgid] = n;
  return {n, {}};
}

Result<Node*> Impl::LoadPath(kvstore::Bucket& b, std::string_view key) {
  Result<Node*> n = b.root_node_ ? Result<Node*>{b.root_node_, {}} : LoadNode(b, b.root_, nullptr);
  if (n.err) return n;
  Node* node = n.value;
  for (size_t depth = 0; !node->is_leaf; depth++) {
    if (depth > kMaxTreeDepth) return {nullptr, Error(PageError(node->pgid, "tree too deep"))};
    if (node->inodes.empty()) return {nullptr, Error(PageError(node->pgid, "empty branch node"))};
    size_t i = node->LowerBound(key);
    if (!(i < node->inodes.size() && node->inodes[i].key == key) && i > 0) i--;
    if (i >= node->inodes.size()) i = node->inodes.size() - 1;
    Node* child = nullptr;
    uint64_t pgid = node->inodes[i].pgid;
    for (Node* c : node->children)
      if (c->pgid == pgid && pgid != 0) child = c;
    if (!child) {
      Result<Node*> r = LoadNode(b, pgid, node);
      if (r.err) return r;
      child = r.value;
    }
    node = child;
  }
  return {node, {}};
}

// ---- Buckets ----

kvstore::Bucket* Impl::OpenBucket(kvstore::Bucket& parent, std::string_view name, std::string_view value) {
  Tx& tx = *parent.tx_;
  if (value.size() < kBucketHeaderSize) {
    if (!tx.err_) tx.err_ = Error("bucket " + std::string(name) + ": value shorter than a bucket header");
    return nullptr;
  }
  std::unique_ptr<kvstore::Bucket> child(new kvstore::Bucket(&tx));
  auto p = reinterpret_cast<const uint8_t*>(value.data());
  child->root_ = Load64(p);
  child->sequence_ = Load64(p + 8);
  if (child->root_ == 0) {
    child->inline_ = value.substr(kBucketHeaderSize);
    PageView v;
    Error err = MakeTreeView(reinterpret_cast<const uint8_t*>(child->inline_.data()), child->inline_.size(), 0, &v);
    if (!err && !v.is_leaf()) err = Error("inline bucket holds a branch page");
    if (err) {
      if (!tx.err_) tx.err_ = Error("bucket " + std::string(name) + ": " + err.message());
      return nullptr;
    }
  }
  kvstore::Bucket* raw = child.get();
  parent.buckets_.emplace(std::string(name), std::move(child));
  return raw;
}

kvstore::Bucket::Bucket(Tx* tx) : tx_(tx) {}
kvstore::Bucket::~Bucket() = default;

bool kvstore::Bucket::Writable() const { return tx_->writable_; }

kvstore::Bucket* kvstore::Bucket::Nested(std::string_view name) {
  if (!tx_->open_) return nullptr;
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second.get();
  Inode in;
  bool exact;
  if (Error err = Impl::Seek(*this, name, &in, &exact)) {
    if (!tx_->err_) tx_->err_ = err;
    return nullptr;
  }
  if (!exact || !(in.flags & kBucketLeafFlag)) return nullptr;
  return Impl::OpenBucket(*this, name, in.value);
}

std::optional<std::string_view> kvstore::Bucket::Get(std::string_view key) {
  if (!tx_->open_ || key.empty()) return std::nullopt;
  Inode in;
  bool exact;
  if (Error err = Impl::Seek(*this, key, &in, &exact)) {
    if (!tx_->err_) tx_->err_ = err;
    return std::nullopt;
  }
  if (!exact || (in.flags & kBucketLeafFlag)) return std::nullopt;
  return in.value;
}

Error kvstore::Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->open_) return kTxClosed;
  if (!tx_->writable_) return kTxNotWritable;
  if (key.empty()) return Error("key required");
  if (key.size() > kMaxKeySize) return Error("key too large");
  if (value.size() > kMaxValueSize) return Error("value too large");
  if (tx_->err_) return tx_->err_;
  Inode in;
  bool exact;
  if (Error err = Impl::Seek(*this, key, &in, &exact)) return tx_->err_ = err;
  if (exact && (in.flags & kBucketLeafFlag)) return Error("incompatible value");
  Result<Node*> leaf = Impl::LoadPath(*this, key);
  if (leaf.err) return tx_->err_ = leaf.err;
  std::string_view k = Impl::Keep(*tx_, key);
  leaf.value->Put(k, k, Impl::Keep(*tx_, value), 0, 0);
  return {};
}

Error kvstore::Bucket::Delete(std::string_view key) {
  if (!tx_->open_) return kTxClosed;
  if (!tx_->writable_) return kTxNotWritable;
  if (tx_->err_) return tx_->err_;
  if (key.empty()) return {};
  Result<Node*> leaf = Impl::LoadPath(*this, key);
  if (leaf.err) return tx_->err_ = leaf.err;
  Node* n = leaf.value;
  size_t i = n->LowerBound(key);
  if (i >= n->inodes.size() || n->inodes[i].key != key) return {};
  if (n->inodes[i].flags & kBucketLeafFlag) return Error("incompatible value");
  n->Del(key);
  return {};
}

Result<kvstore::Bucket*> kvstore::Bucket::CreateBucket(std::string_view name) {
  if (!tx_->open_) return {nullptr, kTxClosed};
  if (!tx_->writable_) return {nullptr, kTxNotWritable};
  if (name.empty()) return {nullptr, Error("bucket name required")};
  if (name.size() > kMaxKeySize) return {nullptr, Error("key too large")};
  if (tx_->err_) return {nullptr, tx_->err_};
  Inode in;
  bool exact;
  if (Error err = Impl::Seek(*this, name, &in, &exact)) return {nullptr, tx_->err_ = err};
  if (exact) {
    if (in.flags & kBucketLeafFlag) return {nullptr, Error("bucket already exists")};
    return {nullptr, Error("incompatible value")};
  }
  Result<Node*> leaf = Impl::LoadPath(*this, name);
  if (leaf.err) return {nullptr, tx_->err_ = leaf.err};
  // A new bucket: the bucket header (root 0, sequence 0) and an empty leaf page image.
  uint8_t value[kBucketHeaderSize + kPageHeaderSize] = {};
  Store16(value + kBucketHeaderSize + 8, kLeafPage);
  std::string_view v = Impl::Keep(*tx_, std::string_view(reinterpret_cast<const char*>(value), sizeof value));
  std::string_view k = Impl::Keep(*tx_, name);
  leaf.value->Put(k, k, v, 0, kBucketLeafFlag);
  buckets_.erase(std::string(name));
  kvstore::Bucket* b = Impl::OpenBucket(*this, k, v);
  if (!b) return {nullptr, tx_->err_};
  return {b, {}};
}

Result<kvstore::Bucket*> kvstore::Bucket::CreateBucketIfNotExists(std::string_view name) {
  Result<kvstore::Bucket*> r = CreateBucket(name);
  if (r.err.message() == "bucket already exists") {
    kvstore::Bucket* b = Nested(name);
    if (!b) return {nullptr, tx_->err_ ? tx_->err_ : Error("incompatible value")};
    return {b, {}};
  }
  return r;
}

Error kvstore::Bucket::DeleteBucket(std::string_view name) {
  if (!tx_->open_) return kTxClosed;
  if (!tx_->writable_) return kTxNotWritable;
  if (tx_->err_) return tx_->err_;
  if (name.empty()) return Error("bucket name required");
  Inode in;
  bool exact;
  if (Error err = Impl::Seek(*this, name, &in, &exact)) return tx_->err_ = err;
  if (!exact) return Error("bucket not found");
  if (!(in.flags & kBucketLeafFlag)) return Error("incompatible value");
  kvstore::Bucket* child = Nested(name);
  if (!child) return tx_->err_ ? tx_->err_ : Error("bucket not found");
  // Nested buckets go first, then every page of the child's tree.
  std::vector<std::string> nested;
  Error err = child->ForEach([&](std::string_view k, std::string_view v) -> Error {
    if (v.data() == nullptr) nested.emplace_back(k);
    return {};
  });
  if (err) return err;
  for (const std::string& k : nested)
    if (Error e = child->DeleteBucket(k)) return e;
  child->nodes_.clear();
  child->root_node_ = nullptr;
  if (Error e = Impl::FreeTree(*child)) return tx_->err_ = e;
  auto it = buckets_.find(name);
  if (it != buckets_.end()) {
    tx_->dropped_buckets_.push_back(std::move(it->second));
    buckets_.erase(it);
  }
  Result<Node*> leaf = Impl::LoadPath(*this, name);
  if (leaf.err) return tx_->err_ = leaf.err;
  leaf.value->Del(name);
  return {};
}

Error Impl::Walk(kvstore::Bucket& b, uint64_t id, size_t depth, std::unordered_set<uint64_t>& seen,
                 const std::function<Error(std::string_view, std::string_view)>& fn) {
  if (depth > kMaxTreeDepth) return Error(PageError(id, "tree too deep"));
  Node* n;
  PageView v;
  if (Error err = PageNode(b, id, &n, &v)) return err;
  if (n) {
    for (const Inode& in : n->inodes) {
      if (n->is_leaf) {
        Error err = fn(in.key, (in.flags & kBucketLeafFlag) ? std::string_view() : in.value);
        if (err) return err;
      } else if (Error err = Walk(b, in.pgid, depth + 1, seen, fn)) {
        return err;
      }
    }
    return {};
  }
  if (v.id != 0 && !seen.insert(v.id).second) return Error(PageError(v.id, "reached twice in one tree"));
  for (size_t i = 0; i < v.count; i++) {
    Inode in;
    if (Error err = ReadElement(v, i, &in)) return err;
    if (v.is_leaf()) {
      if (Error err = fn(in.key, (in.flags & kBucketLeafFlag) ? std::string_view() : in.value)) return err;
    } else {
      if (in.pgid == v.id) return Error(PageError(v.id, "branch element points at its own page"));
      if (Error err = Walk(b, in.pgid, depth + 1, seen, fn)) return err;
    }
  }
  return {};
}

Error kvstore::Bucket::ForEach(const std::function<Error(std::string_view, std::string_view)>& fn) {
  if (!tx_->open_) return kTxClosed;
  std::unordered_set<uint64_t> seen;
  Error err = Impl::Walk(*this, root_, 0, seen, fn);
  if (err && !tx_->err_ && err.message().rfind("page ", 0) == 0) tx_->err_ = err;
  return err;
}

// ---- Page management in a write transaction ----

Error Impl::FreePage(Tx& tx, uint64_t id) {
  DB::State& s = *tx.db_->s_;
  uint64_t overflow;
  auto it = tx.pages_.find(id);
  if (it != tx.pages_.end()) {
    overflow = Load32(it->second.data() + 12);
  } else {
    if (id < 2 || id >= tx.page_limit_) return Error(PageError(id, "freed but out of range"));
    overflow = Load32(tx.map_->data + id * s.page_size + 12);
    if (id + overflow >= tx.page_limit_) return Error(PageError(id, "overflow runs past the high-water mark"));
  }
  return s.freelist.Free(tx.meta_.txid, id, static_cast<uint32_t>(overflow));
}

Error Impl::FreeNode(Node* n) {
  if (n->pgid == 0) return {};
  Error err = FreePage(*n->bucket->tx_, n->pgid);
  n->pgid = 0;
  return err;
}

Error Impl::FreeTreeFrom(kvstore::Bucket& b, uint64_t id, size_t depth) {
  if (depth > kMaxTreeDepth) return Error(PageError(id, "tree too deep"));
  Node* n;
  PageView v;
  if (Error err = PageNode(b, id, &n, &v)) return err;
  if (n) {
    if (!n->is_leaf)
      for (const Inode& in : n->inodes)
        if (Error err = FreeTreeFrom(b, in.pgid, depth + 1)) return err;
    return FreeNode(n);
  }
  if (!v.is_leaf()) {
    for (size_t i = 0; i < v.count; i++) {
      Inode in;
      if (Error err = ReadElement(v, i, &in)) return err;
      if (in.pgid == v.id) return Error(PageError(v.id, "branch element points at its own page"));
      if (Error err = FreeTreeFrom(b, in.pgid, depth + 1)) return err;
    }
  }
  return FreePage(*b.tx_, v.id);
}

Error Impl::FreeTree(kvstore::Bucket& b) {
  if (b.root_ == 0) return {};
  Error err = FreeTreeFrom(b, b.root_, 0);
  b.root_ = 0;
  return err;
}

Result<uint64_t> Impl::Allocate(Tx& tx, size_t n) {
  DB::State& s = *tx.db_->s_;
  uint64_t id = s.freelist.Allocate(n);
  if (id == 0) {
    id = tx.meta_.pgid;
    uint64_t min_size = (id + n + 1) * s.page_size;
    if (min_size >= tx.map_->len) {
      if (Error err = Remap(s, min_size, &tx)) return {0, Error("mmap allocate error: " + err.message())};
    }
    tx.meta_.pgid += n;
  }
  std::vector<uint8_t> buf(n * s.page_size, 0);
  Store64(buf.data(), id);
  Store32(buf.data() + 12, static_cast<uint32_t>(n - 1));
  tx.pages_[id] = std::move(buf);
  return {id, {}};
}

// ---- Rebalance ----

namespace {

size_t ChildIndex(Node* parent, Node* child) { return parent->LowerBound(child->key); }

void Reparent(kvstore::Bucket& b, Node* from, Node* to, uint64_t pgid, std::map<uint64_t, Node*>& nodes) {
  (void)b;
  if (from->is_leaf) return;
  auto it = nodes.find(pgid);
  if (it == nodes.end()) return;
  Node* child = it->second;
  if (child->parent) child->parent->RemoveChild(child);
  child->parent = to;
  to->children.push_back(child);
}

}  // namespace

Error Impl::RebalanceNode(Node* n) {
  if (!n->unbalanced) return {};
  n->unbalanced = false;
  kvstore::Bucket& b = *n->bucket;
  DB::State& s = *b.tx_->db_->s_;
  const size_t threshold = s.page_size / 4;
  if (n->Size() > threshold && n->inodes.size() > n->MinKeys()) return {};

  if (!n->parent) {
    // A root branch with one child takes over the child's contents.
    if (!n->is_leaf && n->inodes.size() == 1) {
      Result<Node*> child = LoadNode(b, n->inodes[0].pgid, n);
      if (child.err) return child.err;
      Node* c = child.value;
      n->is_leaf = c->is_leaf;
      n->inodes = std::move(c->inodes);
      n->children = std::move(c->children);
      if (!n->is_leaf)
        for (const Inode& in : n->inodes) {
          auto it = b.nodes_.find(in.pgid);
          if (it != b.nodes_.end()) it->second->parent = n;
        }
      c->parent = nullptr;
      auto it = b.nodes_.find(c->pgid);
      if (it != b.nodes_.end() && it->second == c) b.nodes_.erase(it);
      return FreeNode(c);
    }
    return {};
  }

  Node* parent = n->parent;
  auto drop = [&](Node* gone) -> Error {
    parent->Del(gone->key);
    parent->RemoveChild(gone);
    auto it = b.nodes_.find(gone->pgid);
    if (it != b.nodes_.end() && it->second == gone) b.nodes_.erase(it);
    return FreeNode(gone);
  };

  if (n->inodes.empty()) {
    if (Error err = drop(n)) return err;
    return RebalanceNode(parent);
  }
  if (parent->inodes.size() < 2) return Error(PageError(parent->pgid, "branch with a single child below the root"));

  size_t idx = ChildIndex(parent, n);
  bool use_next = idx == 0;
  if (!use_next && idx > parent->inodes.size()) idx = parent->inodes.size();
  uint64_t target_id = use_next ? parent->inodes[1].pgid : parent->inodes[idx - 1].pgid;
  Node* target = nullptr;
  for (Node* c : parent->children)
    if (c->pgid == target_id && target_id != 0) target = c;
  if (!target) {
    Result<Node*> r = LoadNode(b, target_id, parent);
    if (r.err) return r.err;
    target = r.value;
  }
  if (target == n) return Error(PageError(parent->pgid, "two elements point at one page"));
  if (target->is_leaf != n->is_leaf) return Error(PageError(parent->pgid, "children of mixed kinds"));

  if (target->inodes.size() > target->MinKeys()) {
    if (use_next) {
      Reparent(b, target, n, target->inodes.front().pgid, b.nodes_);
      n->inodes.push_back(target->inodes.front());
      target->inodes.erase(target->inodes.begin());
      parent->Put(target->key, target->inodes[0].key, {}, target->pgid, 0);
      target->key = target->inodes[0].key;
    } else {
      Reparent(b, target, n, target->inodes.back().pgid, b.nodes_);
      n->inodes.insert(n->inodes.begin(), target->inodes.back());
      target->inodes.pop_back();
    }
    parent->Put(n->key, n->inodes[0].key, {}, n->pgid, 0);
    n->key = n->inodes[0].key;
    return {};
  }

  if (use_next) {
    for (const Inode& in : target->inodes) Reparent(b, target, n, in.pgid, b.nodes_);
    n->inodes.insert(n->inodes.end(), target->inodes.begin(), target->inodes.end());
    target->inodes.clear();
    if (Error err = drop(target)) return err;
  } else {
    for (const Inode& in : n->inodes) Reparent(b, n, target, in.pgid, b.nodes_);
    target->inodes.insert(target->inodes.end(), n->inodes.begin(), n->inodes.end());
    n->inodes.clear();
    if (Error err = drop(n)) return err;
  }
  return RebalanceNode(parent);
}

Error Impl::RebalanceBucket(kvstore::Bucket& b) {
  std::vector<uint64_t> ids;
  for (auto& [id, n] : b.nodes_)
    if (n->unbalanced) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = b.nodes_.find(id);
    if (it == b.nodes_.end()) continue;
    if (Error err = RebalanceNode(it->second)) return err;
  }
  for (auto& [name, child] : b.buckets_)
    if (Error err = RebalanceBucket(*child)) return err;
  return {};
}

// ---- Spill ----

Error Impl::SpillNode(Node* n) {
  if (n->spilled) return {};
  kvstore::Bucket& b = *n->bucket;
  Tx& tx = *b.tx_;
  const size_t P = tx.db_->s_->page_size;
  std::stable_sort(n->children.begin(), n->children.end(), [](Node* a, Node* c) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kc = c->inodes.empty() ? std::string_view() : c->inodes[0].key;
    return ka < kc;
  });
  for (size_t i = 0; i < n->children.size(); i++)
    if (Error err = SpillNode(n->children[i])) return err;
  n->children.clear();

  // Split into parts that each fit a page.
  std::vector<Node*> parts;
  const size_t threshold = static_cast<size_t>(static_cast<double>(P) * 0.5);
  for (Node* node = n;;) {
    parts.push_back(node);
    if (node->inodes.size() <= 4 || node->SizeLessThan(P)) break;
    size_t sz = kPageHeaderSize, index = 0;
    for (size_t i = 0; i + 2 < node->inodes.size(); i++) {
      index = i;
      const Inode& in = node->inodes[i];
      size_t el = kElementSize + in.key.size() + (node->is_leaf ? in.value.size() : 0);
      if (i >= 2 && sz + el > threshold) break;
      sz += el;
    }
    if (!node->parent) {
      Node* parent = NewNode(tx, &b, false);
      parent->children.push_back(node);
      node->parent = parent;
    }
    Node* next = NewNode(tx, &b, node->is_leaf);
    next->parent = node->parent;
    node->parent->children.push_back(next);
    next->inodes.assign(node->inodes.begin() + static_cast<long>(index), node->inodes.end());
    node->inodes.resize(index);
    node = next;
  }

  for (Node* part : parts) {
    if (part->inodes.size() > kMaxElements) return Error("node with too many elements");
    if (Error err = FreeNode(part)) return err;
    size_t count = part->Size() / P + 1;
    Result<uint64_t> id = Allocate(tx, count);
    if (id.err) return id.err;
    part->pgid = id.value;
    part->Write(tx.pages_[id.value].data());
    part->spilled = true;
    if (part->parent) {
      if (part->inodes.empty()) return Error(PageError(part->pgid, "empty node below the root"));
      std::string_view key = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->Put(key, part->inodes[0].key, {}, part->pgid, 0);
      part->key = part->inodes[0].key;
    }
  }
  if (n->parent && n->parent->pgid == 0) {
    n->children.clear();
    return SpillNode(n->parent);
  }
  return {};
}

bool Impl::Inlineable(kvstore::Bucket& b) {
  Node* n = b.root_node_;
  if (!n || !n->is_leaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    if (in.flags & kBucketLeafFlag) return false;
    size += kElementSize + in.key.size() + in.value.size();
    if (size > b.tx_->db_->s_->page_size / 4) return false;
  }
  return true;
}

Error Impl::SpillBucket(kvstore::Bucket& b) {
  Tx& tx = *b.tx_;
  for (auto& [name, child] : b.buckets_) {
    std::string_view value;
    if (Inlineable(*child)) {
      if (Error err = FreeTree(*child)) return err;
      Node* root = child->root_node_;
      size_t size = root->Size();
      auto buf = std::make_unique<char[]>(kBucketHeaderSize + size);
      std::memset(buf.get(), 0, kBucketHeaderSize + size);
      auto p = reinterpret_cast<uint8_t*>(buf.get());
      Store64(p + 8, child->sequence_);
      root->Write(p + kBucketHeaderSize);
      value = std::string_view(buf.get(), kBucketHeaderSize + size);
      tx.bytes_arena_.push_back(std::move(buf));
    } else {
      if (Error err = SpillBucket(*child)) return err;
      uint8_t header[kBucketHeaderSize];
      Store64(header, child->root_);
      Store64(header + 8, child->sequence_);
      value = Keep(tx, std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    }
    if (!child->root_node_) continue;
    Result<Node*> leaf = LoadPath(b, name);
    if (leaf.err) return leaf.err;
    size_t i = leaf.value->LowerBound(name);
    if (i >= leaf.value->inodes.size() || leaf.value->inodes[i].key != name ||
        !(leaf.value->inodes[i].flags & kBucketLeafFlag))
      return Error("bucket " + name + " vanished from its parent");
    std::string_view k = leaf.value->inodes[i].key;
    leaf.value->Put(k, k, value, 0, kBucketLeafFlag);
  }
  if (!b.root_node_) return {};
  if (Error err = SpillNode(b.root_node_)) return err;
  b.root_node_ = b.root_node_->Root();
  b.root_ = b.root_node_->pgid;
  return {};
}

// ---- Tx ----

Tx::Tx(DB* db, bool writable) : db_(db), writable_(writable), root_(new kvstore::Bucket(this)) {}

Tx::~Tx() {
  if (open_) (void)Rollback();
}

uint64_t Tx::ID() const { return meta_.txid; }

kvstore::Bucket* Tx::Bucket(std::string_view name) { return root_->Nested(name); }
Result<kvstore::Bucket*> Tx::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
Result<kvstore::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Error Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

Error Tx::ForEach(const std::function<Error(std::string_view, kvstore::Bucket&)>& fn) {
  return root_->ForEach([&](std::string_view name, std::string_view value) -> Error {
    if (value.data() != nullptr) return {};
    kvstore::Bucket* b = root_->Nested(name);
    if (!b) return err_ ? err_ : Error("bucket " + std::string(name) + " cannot be opened");
    return fn(name, *b);
  });
}

void Impl::End(Tx& tx) {
  DB::State& s = *tx.db_->s_;
  tx.open_ = false;
  if (tx.writable_) {
    s.rwtx = nullptr;
    tx.pages_.clear();
    tx.map_.reset();
    tx.retained_.clear();
    s.writer_mu.unlock();
  } else {
    {
      std::lock_guard<std::mutex> ml(s.meta_mu);
      auto it = std::find(s.readers.begin(), s.readers.end(), tx.meta_.txid);
      if (it != s.readers.end()) {
        *it = s.readers.back();
        s.readers.pop_back();
      }
    }
    tx.map_.reset();
  }
}

void Impl::RollbackWrite(Tx& tx) {
  DB::State& s = *tx.db_->s_;
  s.freelist.Rollback(tx.meta_.txid);
  Meta current;
  std::shared_ptr<Mapping> map;
  {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    current = s.meta;
    map = s.map;
  }
  if (map) {
    const uint8_t* fp = map->data + current.freelist * s.page_size;
    uint64_t overflow = Load32(fp + 12);
    if (current.freelist + overflow < current.pgid)
      (void)s.freelist.Reload(fp, (overflow + 1) * s.page_size, current.freelist, current.pgid);
  }
}

Error Tx::Rollback() {
  if (!open_) return kTxClosed;
  if (writable_) Impl::RollbackWrite(*this);
  Impl::End(*this);
  return {};
}

Error Tx::Commit() {
  if (!open_) return kTxClosed;
  if (!writable_) return kTxNotWritable;
  DB::State& s = *db_->s_;
  auto fail = [&](Error err) {
    Impl::RollbackWrite(*this);
    Impl::End(*this);
    return err;
  };
  if (err_) return fail(err_);
  if (Error err = Impl::RebalanceBucket(*root_)) return fail(err);
  if (Error err = Impl::SpillBucket(*root_)) return fail(err);
  meta_.root = root_->root_;

  // The new free list replaces the old one.
  if (Error err = Impl::FreePage(*this, meta_.freelist)) return fail(err);
  size_t count = s.freelist.Size() / s.page_size + 1;
  Result<uint64_t> fl = Impl::Allocate(*this, count);
  if (fl.err) return fail(fl.err);
  s.freelist.Write(pages_[fl.value].data());
  meta_.freelist = fl.value;

  // Pages in id order, then a sync, then the meta page, then a sync.
  uint64_t end = 0;
  for (auto& [id, buf] : pages_) {
    if (Error err = WriteAll(s, buf.data(), buf.size(), id * s.page_size)) return fail(err);
    end = std::max<uint64_t>(end, id * s.page_size + buf.size());
  }
  if (!s.options.no_sync)
    if (Error err = SyncData(s)) return fail(err);

  std::vector<uint8_t> page(s.page_size, 0);
  uint64_t slot = meta_.txid % 2;
  Store64(page.data(), slot);
  Store16(page.data() + 8, kMetaPage);
  meta_.checksum = MetaChecksum(meta_);
  EncodeMeta(meta_, page.data());
  // The slot's previous contents, to put back if the new meta page cannot be made durable.
  std::vector<uint8_t> previous(map_->data + slot * s.page_size, map_->data + (slot + 1) * s.page_size);
  Error err = WriteAll(s, page.data(), page.size(), slot * s.page_size);
  if (!err && !s.options.no_sync) err = SyncData(s);
  if (err) {
    (void)WriteAll(s, previous.data(), previous.size(), slot * s.page_size);
    if (!s.options.no_sync) (void)SyncData(s);
    return fail(err);
  }
  {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    s.meta = meta_;
    s.file_size = std::max<uint64_t>(s.file_size, end);
  }
  Impl::End(*this);
  return {};
}

}  // namespace merovane::kvstore
