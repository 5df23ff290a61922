// Transactions and buckets: lookups through pages and loaded nodes, changes in memory, and the
// commit that rebalances, spills the changed nodes into new pages and writes the meta page.

#include <algorithm>
#include <unordered_set>

#include "kvstore/internal.h"
#include "kvstore/tx_internal.h"

namespace merovane::kvstore {

using namespace layout;

namespace {
// Error builders shared by the operations below. InlineBranch is a Corruption error; the others
// are InvalidArgument.
Error TxClosed() { return Error::InvalidArgument("tx closed"); }
Error TxNotWritable() { return Error::InvalidArgument("tx not writable"); }
Error IncompatibleValue() { return Error::InvalidArgument("incompatible value"); }
Error InlineBranch() { return Error::Corruption("inline bucket holds a branch page"); }
}  // namespace

// ---- Page access ----

Error TxImpl::Page(uint64_t id, PageView* out) {
  // Pages written in this transaction take precedence over the mapping, so a write transaction
  // reads its own new pages.
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) return MakeTreeView(it->second.data(), it->second.size(), id, out);
  }
  // Pages 0 and 1 are the two meta slots that Commit writes alternately.
  if (id < 2) return PageCorruption(id, "a meta page cannot be part of a tree");
  if (id >= page_limit_) return PageCorruption(id, "beyond the high-water mark " + std::to_string(page_limit_));
  const uint32_t P = db_->page_size_;
  const uint8_t* p = data_ + id * P;
  uint64_t header_id = Load64(p + kPageId);
  // The header must name its own id; this catches a pointer to the wrong page.
  if (header_id != id) return PageCorruption(id, "header names page " + std::to_string(header_id));
  uint64_t overflow = Load32(p + kPageOverflow);
  // For example, with P=4096, id=10 and overflow=2, the view covers 12288 bytes (pages 10 to 12),
  // so page_limit_ must be at least 13.
  if (id + overflow >= page_limit_) return PageCorruption(id, "overflow runs past the high-water mark");
  return MakeTreeView(p, (overflow + 1) * P, id, out);
}

Error BucketImpl::PageNode(uint64_t id, Node** node, PageView* view) {
  *node = nullptr;
  // root_==0 marks an inline bucket: its tree is a single leaf image in inline_, reachable only as
  // id 0.
  if (root_ == 0) {
    if (id != 0) return PageCorruption(id, "referenced from an inline bucket");
    // A loaded root node holds this transaction's changes, so it wins over the stored inline
    // bytes.
    if (root_node_) {
      *node = root_node_;
      return {};
    }
    return MakeTreeView(reinterpret_cast<const uint8_t*>(inline_.data()), inline_.size(), 0, view);
  }
  // Loaded nodes override their pages. Exactly one of *node and *view is filled: a node when one
  // is loaded, otherwise a view.
  if (!nodes_.empty()) {
    auto it = nodes_.find(id);
    if (it != nodes_.end()) {
      *node = it->second;
      return {};
    }
  }
  return tx_->Page(id, view);
}

std::string_view TxImpl::Keep(std::string_view bytes) {
  // At least one byte is allocated, so even an empty value gets non-null data. Walk, Dump and
  // Tx::ForEach take null data to mean a nested bucket. The arena keeps the copy alive until the
  // transaction ends.
  auto buf = std::make_unique<char[]>(bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());
  std::string_view kept(buf.get(), bytes.size());
  bytes_arena_.push_back(std::move(buf));
  return kept;
}

// ---- Lookups ----

namespace {

// Index of the first element whose key is >= key.
Error LowerBound(const PageView& v, std::string_view key, size_t* index) {
  // Binary search. For example, with keys a,c,e,g,i and key "d": mid=2 ('e') sets hi=2, mid=1
  // ('c') sets lo=2, so the result is 2.
  size_t lo = 0, hi = v.count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view k;
    // When the fast check fails, ReadKey is called to produce the error that describes the damage.
    if (!KeyInView(v, mid, &k)) return ReadKey(v, mid, &k);
    if (KeyLess(k, key)) lo = mid + 1;
    else hi = mid;
  }
  *index = lo;
  return {};
}

// The checks of MakeTreeView, true when they pass; fills *out as it does.
inline bool TreeViewOk(const uint8_t* p, size_t len, uint64_t id, PageView* out) {
  if (len < kPageHeaderSize) return false;
  const uint16_t flags = Load16(p + kPageFlags);
  const uint16_t count = Load16(p + kPageCount);
  // Only branch and leaf pages may appear in a tree; meta and freelist flags fail here.
  if (flags != kBranchPage && flags != kLeafPage) return false;
  // The sum is done in 64 bits so that a large count cannot overflow. The element table must fit
  // inside len.
  if (count > kMaxElements || kPageHeaderSize + uint64_t{count} * kElementSize > len) return false;
  out->p = p;
  out->len = len;
  out->id = id;
  out->flags = flags;
  out->count = count;
  return true;
}

// LowerBound probing the same elements with the same checks, on a view of kind kLeaf; false
// when one is damaged.
template <bool kLeaf>
inline bool LowerBoundOk(const PageView& v, std::string_view key, size_t* index) {
  size_t lo = 0, hi = v.count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    std::string_view k;
    // KeyAt<kLeaf> picks the leaf or branch element layout at compile time.
    if (!KeyAt<kLeaf>(v, mid, &k)) return false;
    if (KeyLess(k, key)) lo = mid + 1;
    else hi = mid;
  }
  *index = lo;
  return true;
}

}  // namespace

// Why SeekMapped may stand in for Seek: it walks the same path (the tree's pages as the
// mapping holds them, which is all Seek reads when the bucket has no loaded node and the
// transaction has written no page) and makes, on the same pages and elements and in the same
// order, every check that Seek makes: the depth limit, the page id against the high-water
// mark, the page's own id, its overflow, the header checks of MakeTreeView, each probed and
// each read element against ReadKey's and ReadElement's checks (KeyInView makes exactly
// those), the empty branch and the branch pointing at itself. When all of them pass it finds
// the same element Seek would, since it takes the same steps. When one fails it returns
// kRecheck and the caller runs Seek, which meets the same damage, because the bytes it reads
// do not change while the transaction runs (committed pages are never written over while a
// transaction can see them), and reports it with its message. So a lookup builds no Error,
// and no string, unless the file is damaged.
BucketImpl::Probe BucketImpl::SeekMapped(std::string_view key, Inode* found) const {
  const TxImpl& tx = *tx_;
  const uint64_t P = tx.db_->page_size_;
  uint64_t id = root_;
  for (size_t depth = 0;; depth++) {
    if (depth > kMaxTreeDepth) return Probe::kRecheck;
    PageView v;
    // An inline root is checked as a leaf image on every step; any other id fails.
    if (root_ == 0) {
      // An inline bucket is one leaf image; Seek reports a branch image on its next step.
      if (id != 0 ||
          !TreeViewOk(reinterpret_cast<const uint8_t*>(inline_.data()), inline_.size(), 0, &v) ||
          !v.is_leaf())
        return Probe::kRecheck;
    } else {
      // The same checks as TxImpl::Page, in the same order.
      if (id < 2 || id >= tx.page_limit_) return Probe::kRecheck;
      const uint8_t* p = tx.data_ + id * P;
      if (Load64(p + kPageId) != id) return Probe::kRecheck;
      const uint64_t overflow = Load32(p + kPageOverflow);
      if (id + overflow >= tx.page_limit_) return Probe::kRecheck;
      if (!TreeViewOk(p, (overflow + 1) * P, id, &v)) return Probe::kRecheck;
    }
    size_t i = 0;
    std::string_view k;
    if (v.is_leaf()) {
      if (!LowerBoundOk<true>(v, key, &i)) return Probe::kRecheck;
      // Past the last element, the key is absent from this leaf.
      if (i >= v.count) return Probe::kAbsent;
      if (!KeyAt<true>(v, i, &k)) return Probe::kRecheck;
      if (!KeyEqual(k, key)) return Probe::kAbsent;
      // Elements are laid out at fixed kElementSize steps after the page header.
      const uint8_t* e = v.p + kPageHeaderSize + i * kElementSize;
      found->flags = Load32(e + kLeafElementFlags);
      // Leaf entries point at no child page.
      found->pgid = 0;
      found->key = k;
      // The value's bytes start right where the key's bytes end.
      found->value = std::string_view(k.data() + k.size(), Load32(e + kLeafElementValueSize));
      return Probe::kFound;
    }
    if (!LowerBoundOk<false>(v, key, &i)) return Probe::kRecheck;
    // An empty branch is left to Seek, which reports it.
    if (v.count == 0) return Probe::kRecheck;
    if (i < v.count) {
      if (!KeyAt<false>(v, i, &k)) return Probe::kRecheck;
      // Descend into the element with the equal key, or else into the one before it (the last key
      // not greater), except at index 0. For example, with branch keys b,f,m: "g" gives i=2, which
      // moves back to 1 ('f'); "a" stays at 0.
      if (!KeyEqual(k, key) && i > 0) i--;
    } else {
      // A key past every element goes to the last child; for example, "z" takes 'm'.
      i = v.count - 1;
    }
    // The chosen element is re-read so it passes the same checks ReadElement makes in Seek.
    if (!KeyAt<false>(v, i, &k)) return Probe::kRecheck;
    const uint64_t child = Load64(v.p + kPageHeaderSize + i * kElementSize + kBranchElementPgid);
    // A branch pointing at itself would loop until the depth limit, so it is rechecked now.
    if (child == v.id) return Probe::kRecheck;
    id = child;
  }
}

bool BucketImpl::Find(std::string_view key, Inode* found, bool* exact) {
  // The fast path applies only when nothing in memory can differ from the mapped pages: no loaded
  // nodes, no loaded root and no pages written in this transaction.
  if (nodes_.empty() && !root_node_ && tx_->pages_.empty()) {
    const Probe r = SeekMapped(key, found);
    if (r != Probe::kRecheck) {
      *exact = r == Probe::kFound;
      return true;
    }
  }
  // Damage is passed to tx_->Damage, and false tells callers to answer as though the key were not
  // there.
  if (Error err = Seek(key, found, exact)) {
    tx_->Damage(err);
    return false;
  }
  return true;
}

Error BucketImpl::Seek(std::string_view key, Inode* found, bool* exact) {
  *exact = false;
  uint64_t id = root_;
  for (size_t depth = 0;; depth++) {
    if (depth > kMaxTreeDepth) return PageCorruption(id, "tree deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    Node* n;
    PageView v;
    if (Error err = PageNode(id, &n, &v)) return err;
    // A loaded node is searched through its in-memory inodes, which include uncommitted changes.
    if (n) {
      size_t i = n->LowerBound(key);
      if (n->is_leaf) {
        if (i < n->inodes.size() && n->inodes[i].key == key) {
          *found = n->inodes[i];
          *exact = true;
        }
        return {};
      }
      if (n->inodes.empty()) return PageCorruption(n->pgid, "empty branch node");
      // The same descent rule as in SeekMapped: take the equal key, else the previous element, but
      // never go below 0.
      if (!(i < n->inodes.size() && n->inodes[i].key == key) && i > 0) i--;
      if (i >= n->inodes.size()) i = n->inodes.size() - 1;
      id = n->inodes[i].pgid;
      continue;
    }
    size_t i = 0;
    // On a page, elements are read from bytes, with the damage checks inside LowerBound and
    // ReadElement.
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
    if (v.count == 0) return PageCorruption(v.id, "empty branch page");
    Inode in;
    if (i < v.count) {
      if (Error err = ReadElement(v, i, &in)) return err;
      if (in.key != key && i > 0) i--;
    } else {
      i = v.count - 1;
    }
    if (Error err = ReadElement(v, i, &in)) return err;
    // A self-pointing element would keep the walk on this page.
    if (in.pgid == v.id) return PageCorruption(v.id, "branch element points at its own page");
    id = in.pgid;
  }
}

Node* TxImpl::NewNode(BucketImpl* b, bool leaf) {
  // The arena owns every node, so the raw pointers stay valid until the transaction is destroyed.
  node_arena_.push_back(std::make_unique<Node>());
  Node* n = node_arena_.back().get();
  n->bucket = b;
  n->is_leaf = leaf;
  return n;
}

Result<Node*> BucketImpl::LoadNode(uint64_t pgid, Node* parent) {
  // A page is loaded at most once per bucket; finding it under a second parent means two branch
  // elements share one page.
  auto it = nodes_.find(pgid);
  if (it != nodes_.end()) {
    if (it->second->parent != parent) return {nullptr, PageCorruption(pgid, "referenced from two places")};
    return {it->second, {}};
  }
  PageView v;
  if (root_ == 0) {
    if (pgid != 0) return {nullptr, PageCorruption(pgid, "referenced from an inline bucket")};
    if (Error err = MakeTreeView(reinterpret_cast<const uint8_t*>(inline_.data()), inline_.size(), 0, &v))
      return {nullptr, err};
    if (!v.is_leaf()) return {nullptr, InlineBranch()};
  } else {
    // A branch element naming its own branch would make that node its own child.
    if (parent && pgid == parent->pgid) return {nullptr, PageCorruption(pgid, "branch element points at its own page")};
    if (Error err = tx_->Page(pgid, &v)) return {nullptr, err};
  }
  Node* n = tx_->NewNode(this, v.is_leaf());
  n->pgid = pgid;
  n->parent = parent;
  n->inodes.resize(v.count);
  for (size_t i = 0; i < v.count; i++) {
    if (Error err = ReadElement(v, i, &n->inodes[i])) return {nullptr, err};
    // Keys must rise strictly, so a repeated key is also corruption; for example, "a","a" fails at
    // element 1.
    if (i > 0 && !(n->inodes[i - 1].key < n->inodes[i].key))
      return {nullptr, PageCorruption(pgid, "keys out of order at element " + std::to_string(i))};
  }
  // The node's key is its first key as loaded. ChildIndex and the parent Put calls in Rebalance
  // and Spill use it to find this node's element in the parent.
  if (!n->inodes.empty()) n->key = n->inodes[0].key;
  // A loaded node hangs under its parent, or becomes the bucket root.
  if (parent) parent->children.push_back(n);
  else root_node_ = n;
  nodes_[pgid] = n;
  return {n, {}};
}

Result<Node*> BucketImpl::LoadPath(std::string_view key) {
  // The root is loaded on first write access. Every node on the path from the root to the key's
  // leaf is loaded, so that Put and Del change in-memory copies only.
  Result<Node*> n = root_node_ ? Result<Node*>{root_node_, {}} : LoadNode(root_, nullptr);
  if (n.err) return n;
  Node* node = n.value;
  for (size_t depth = 0; !node->is_leaf; depth++) {
    if (depth > kMaxTreeDepth) return {nullptr, PageCorruption(node->pgid, "tree too deep")};
    if (node->inodes.empty()) return {nullptr, PageCorruption(node->pgid, "empty branch node")};
    size_t i = node->LowerBound(key);
    // The same descent rule as Seek, so a write lands in the leaf a read would search.
    if (!(i < node->inodes.size() && node->inodes[i].key == key) && i > 0) i--;
    if (i >= node->inodes.size()) i = node->inodes.size() - 1;
    Node* child = nullptr;
    uint64_t pgid = node->inodes[i].pgid;
    for (Node* c : node->children)
      if (c->pgid == pgid && pgid != 0) child = c;
    if (!child) {
      Result<Node*> r = LoadNode(pgid, node);
      if (r.err) return r;
      child = r.value;
    }
    node = child;
  }
  return {node, {}};
}

// ---- Buckets ----

BucketImpl* BucketImpl::OpenChild(std::string_view name, std::string_view value) {
  TxImpl& tx = *tx_;
  // The value must hold at least the bucket header: root id and sequence.
  if (value.size() < kBucketHeaderSize) {
    tx.Damage(Error::Corruption("bucket " + std::string(name) + ": value shorter than a bucket header"));
    return nullptr;
  }
  BucketPtr child;
  const bool first = !tx.first_child_;
  // The first child opened in a transaction is built in place in the transaction's first_child_
  // slot and wrapped with BucketDelete{false}. Later children are allocated with new.
  if (first) {
    tx.first_child_.emplace(&tx);
    child = BucketPtr(&*tx.first_child_, BucketDelete{false});
  } else {
    child = BucketPtr(new BucketImpl(&tx));
  }
  auto p = reinterpret_cast<const uint8_t*>(value.data());
  child->root_ = Load64(p + kBucketRoot);
  child->sequence_ = Load64(p + kBucketSequence);
  if (child->root_ == 0) {
    // An inline bucket's leaf image follows the header in the same value; a branch image there is
    // corruption.
    child->inline_ = value.substr(kBucketHeaderSize);
    PageView v;
    Error err = MakeTreeView(reinterpret_cast<const uint8_t*>(child->inline_.data()), child->inline_.size(), 0, &v);
    if (!err && !v.is_leaf()) err = InlineBranch();
    if (err) {
      tx.Damage(Error::Corruption("bucket " + std::string(name) + ": " + err.message()));
      return nullptr;
    }
  }
  BucketImpl* raw = child.get();
  // In a read transaction, the first child is cached on this bucket through first_child_ and
  // first_child_name_. Every other child goes into buckets_ under a copy of its name.
  if (first && !tx.writable_) {
    // The transaction owns it; name points into the mapping (see first_child_name_).
    first_child_name_ = name;
    first_child_ = child.release();
    return raw;
  }
  buckets_.emplace(std::string(name), std::move(child));
  return raw;
}

Bucket::~Bucket() = default;

Tx& Bucket::tx() const { return *ImplOf(*this).tx_; }

bool Bucket::Writable() const { return ImplOf(*this).tx_->writable_; }

Bucket* Bucket::Nested(std::string_view name) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  // A closed transaction returns nullptr, not an error.
  if (!tx.open_) return nullptr;
  // The caches are checked before the tree is searched, so repeated calls return the same object.
  if (b.first_child_ && b.first_child_name_ == name) return b.first_child_;
  if (!b.buckets_.empty()) {
    auto it = b.buckets_.find(name);
    if (it != b.buckets_.end()) return it->second.get();
  }
  Inode in;
  bool exact;
  if (!b.Find(name, &in, &exact)) return nullptr;
  // A plain value with the same name is not a bucket and gives nullptr.
  if (!exact || !(in.flags & kBucketLeafFlag)) return nullptr;
  // in.key is name as the page holds it, which lives as long as the transaction.
  return b.OpenChild(in.key, in.value);
}

std::optional<std::string_view> Bucket::Get(std::string_view key) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  // An empty key always gives nullopt.
  if (!tx.open_ || key.empty()) return std::nullopt;
  Inode in;
  bool exact;
  // Damage also gives nullopt; the error goes to the transaction through Damage.
  if (!b.Find(key, &in, &exact)) return std::nullopt;
  // Bucket entries are not readable as values.
  if (!exact || (in.flags & kBucketLeafFlag)) return std::nullopt;
  // The view points into the mapping, a written page or the arena, and lasts only while the
  // transaction is open.
  return in.value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  if (!tx.open_) return TxClosed();
  if (!tx.writable_) return TxNotWritable();
  if (key.empty()) return Error::InvalidArgument("key required");
  if (key.size() > kMaxKeySize) return Error::InvalidArgument("key too large");
  if (value.size() > kMaxValueSize) return Error::InvalidArgument("value too large");
  // The first error of a write transaction is sticky: every later change returns it, and Commit
  // fails with it.
  if (tx.err_) return tx.err_;
  Inode in;
  bool exact;
  // Seek finds out whether an existing entry is a bucket, which must not be overwritten by a plain
  // value.
  if (Error err = b.Seek(key, &in, &exact)) return tx.err_ = err;
  if (exact && (in.flags & kBucketLeafFlag)) return IncompatibleValue();
  Result<Node*> leaf = b.LoadPath(key);
  if (leaf.err) return tx.err_ = leaf.err;
  // Key and value are copied into the arena, because the node keeps views that must outlive the
  // caller's buffers.
  std::string_view k = tx.Keep(key);
  // The same key is passed as the one to find and the one to store.
  leaf.value->Put(k, k, tx.Keep(value), 0, 0);
  return {};
}

Error Bucket::Delete(std::string_view key) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  if (!tx.open_) return TxClosed();
  if (!tx.writable_) return TxNotWritable();
  if (tx.err_) return tx.err_;
  // An empty key is a successful no-op here, unlike Put, which rejects it.
  if (key.empty()) return {};
  Result<Node*> leaf = b.LoadPath(key);
  if (leaf.err) return tx.err_ = leaf.err;
  Node* n = leaf.value;
  size_t i = n->LowerBound(key);
  // A missing key is not an error.
  if (i >= n->inodes.size() || n->inodes[i].key != key) return {};
  // Buckets are removed only through DeleteBucket.
  if (n->inodes[i].flags & kBucketLeafFlag) return IncompatibleValue();
  n->Del(key);
  return {};
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  if (!tx.open_) return {nullptr, TxClosed()};
  if (!tx.writable_) return {nullptr, TxNotWritable()};
  if (name.empty()) return {nullptr, Error::InvalidArgument("bucket name required")};
  if (name.size() > kMaxKeySize) return {nullptr, Error::InvalidArgument("key too large")};
  if (tx.err_) return {nullptr, tx.err_};
  Inode in;
  bool exact;
  if (Error err = b.Seek(name, &in, &exact)) return {nullptr, tx.err_ = err};
  // AlreadyExists is what CreateBucketIfNotExists looks for; a plain value with this name gives
  // IncompatibleValue instead.
  if (exact) {
    if (in.flags & kBucketLeafFlag) return {nullptr, Error::AlreadyExists("bucket already exists")};
    return {nullptr, IncompatibleValue()};
  }
  Result<Node*> leaf = b.LoadPath(name);
  if (leaf.err) return {nullptr, tx.err_ = leaf.err};
  // A new bucket: the bucket header (root 0, sequence 0) and an empty leaf page image.
  uint8_t value[kBucketHeaderSize + kPageHeaderSize] = {};
  // Only the leaf flag is set, so the image is an empty leaf with count 0 after a header whose
  // root is 0, which marks the bucket as inline.
  Store16(value + kBucketHeaderSize + kPageFlags, kLeafPage);
  // The local array goes away on return, so the arena copy is what the node and the child's
  // inline_ point at.
  std::string_view v = tx.Keep(std::string_view(reinterpret_cast<const char*>(value), sizeof value));
  std::string_view k = tx.Keep(name);
  leaf.value->Put(k, k, v, 0, kBucketLeafFlag);
  // Any stale cached object under this name is dropped, so OpenChild registers a fresh one.
  b.buckets_.erase(std::string(name));
  BucketImpl* child = b.OpenChild(k, v);
  if (!child) return {nullptr, tx.err_};
  return {child, {}};
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  Result<Bucket*> r = CreateBucket(name);
  // Only AlreadyExists falls back to opening the bucket; other errors are returned unchanged.
  if (r.err.Is(ErrorKind::kAlreadyExists)) {
    Bucket* b = Nested(name);
    const TxImpl& tx = *ImplOf(*this).tx_;
    // Without a recorded transaction error, a failed open means the entry is not a bucket.
    if (!b) return {nullptr, tx.err_ ? tx.err_ : IncompatibleValue()};
    return {b, {}};
  }
  return r;
}

Error Bucket::DeleteBucket(std::string_view name) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  if (!tx.open_) return TxClosed();
  if (!tx.writable_) return TxNotWritable();
  if (tx.err_) return tx.err_;
  // The sticky error is checked before the name, so a failed transaction reports its error even
  // for an empty name.
  if (name.empty()) return Error::InvalidArgument("bucket name required");
  Inode in;
  bool exact;
  if (Error err = b.Seek(name, &in, &exact)) return tx.err_ = err;
  if (!exact) return Error::NotFound("bucket not found");
  if (!(in.flags & kBucketLeafFlag)) return IncompatibleValue();
  // The child is opened to reach its contents.
  Bucket* nested = Nested(name);
  if (!nested) return tx.err_ ? tx.err_ : Error::NotFound("bucket not found");
  BucketImpl& child = ImplOf(*nested);
  // Nested buckets go first, then every page of the child's tree.
  std::vector<std::string> grandchildren;
  // Names of nested buckets are collected first and deleted after the walk, because DeleteBucket
  // changes the tree the walk reads.
  Error err = child.ForEach([&](std::string_view k, std::string_view v) -> Error {
    if (v.data() == nullptr) grandchildren.emplace_back(k);
    return {};
  });
  if (err) return err;
  // The recursion goes depth-first, so the deepest buckets are freed first.
  for (const std::string& k : grandchildren)
    if (Error e = child.DeleteBucket(k)) return e;
  // The child's in-memory changes are discarded; FreeTree then reaches its pages through PageNode,
  // which now finds no loaded nodes.
  child.nodes_.clear();
  child.root_node_ = nullptr;
  if (Error e = child.FreeTree()) return tx.err_ = e;
  auto it = b.buckets_.find(name);
  if (it != b.buckets_.end()) {
    // The child object is moved into the transaction's dropped_buckets_ rather than destroyed
    // here.
    tx.dropped_buckets_.push_back(std::move(it->second));
    b.buckets_.erase(it);
  }
  // Last, the bucket's entry is removed from this bucket's leaf.
  Result<Node*> leaf = b.LoadPath(name);
  if (leaf.err) return tx.err_ = leaf.err;
  leaf.value->Del(name);
  return {};
}

Error BucketImpl::Walk(uint64_t id, size_t depth, std::unordered_set<uint64_t>& seen,
                       const std::function<Error(std::string_view, std::string_view)>& fn) {
  // Depth is bounded, so a cycle among pages ends with an error instead of unbounded recursion.
  if (depth > kMaxTreeDepth) return PageCorruption(id, "tree too deep");
  Node* n;
  PageView v;
  if (Error err = PageNode(id, &n, &v)) return err;
  if (n) {
    for (const Inode& in : n->inodes) {
      if (n->is_leaf) {
        // Keys reach fn in stored order, depth-first from left to right. Bucket entries get a
        // default string_view whose null data marks them.
        Error err = fn(in.key, (in.flags & kBucketLeafFlag) ? std::string_view() : in.value);
        if (err) return err;
      } else if (Error err = Walk(in.pgid, depth + 1, seen, fn)) {
        return err;
      }
    }
    return {};
  }
  // The seen set catches a page reached twice in one walk, such as a cycle or a shared page.
  // Inline images (id 0) and loaded nodes are not recorded.
  if (v.id != 0 && !seen.insert(v.id).second) return PageCorruption(v.id, "reached twice in one tree");
  for (size_t i = 0; i < v.count; i++) {
    Inode in;
    if (Error err = ReadElement(v, i, &in)) return err;
    if (v.is_leaf()) {
      if (Error err = fn(in.key, (in.flags & kBucketLeafFlag) ? std::string_view() : in.value)) return err;
    } else {
      // A self-pointing element is rejected before recursing.
      if (in.pgid == v.id) return PageCorruption(v.id, "branch element points at its own page");
      if (Error err = Walk(in.pgid, depth + 1, seen, fn)) return err;
    }
  }
  return {};
}

Error Bucket::ForEach(const std::function<Error(std::string_view, std::string_view)>& fn) {
  BucketImpl& b = ImplOf(*this);
  TxImpl& tx = *b.tx_;
  if (!tx.open_) return TxClosed();
  std::unordered_set<uint64_t> seen;
  // Damage found by the walk itself is kept in the transaction; the visitor's own errors are
  // only passed on.
  bool from_visitor = false;
  Error err = b.Walk(b.root_, 0, seen, [&](std::string_view k, std::string_view v) -> Error {
    Error e = fn(k, v);
    // Walk stops at the first error, so this flag shows whether that error came from the visitor.
    // For example, a Corruption error returned by fn is passed on but not recorded as damage.
    from_visitor = static_cast<bool>(e);
    return e;
  });
  if (err.Is(ErrorKind::kCorruption) && !from_visitor) tx.Damage(err);
  return err;
}

// ---- Page management in a write transaction ----

Error TxImpl::FreePage(uint64_t id) {
  db_->AssertWriter(this);
  const uint32_t P = db_->page_size_;
  uint64_t overflow;
  // A page written in this transaction takes its overflow from the buffer; otherwise it is read
  // from the mapping after range checks.
  auto it = pages_.find(id);
  if (it != pages_.end()) {
    overflow = Load32(it->second.data() + kPageOverflow);
  } else {
    if (id < 2 || id >= page_limit_) return PageCorruption(id, "freed but out of range");
    overflow = Load32(data_ + id * P + kPageOverflow);
    if (id + overflow >= page_limit_) return PageCorruption(id, "overflow runs past the high-water mark");
  }
  // Frees are filed under this transaction's id, which RollbackWrite passes to freelist_.Rollback.
  return db_->freelist_.Free(meta_.txid, id, static_cast<uint32_t>(overflow));
}

Error Node::Free() {
  // pgid 0 means there is no page (a new node, or one already freed); resetting it makes repeated
  // calls no-ops.
  if (pgid == 0) return {};
  Error err = bucket->tx_->FreePage(pgid);
  pgid = 0;
  return err;
}

Error BucketImpl::FreeTreeFrom(uint64_t id, size_t depth) {
  // Pages are freed children first, then the page itself. Leaf entries flagged as buckets are not
  // followed, which is why DeleteBucket deletes nested buckets first.
  if (depth > kMaxTreeDepth) return PageCorruption(id, "tree too deep");
  Node* n;
  PageView v;
  if (Error err = PageNode(id, &n, &v)) return err;
  if (n) {
    if (!n->is_leaf)
      for (const Inode& in : n->inodes)
        if (Error err = FreeTreeFrom(in.pgid, depth + 1)) return err;
    return n->Free();
  }
  // A branch page's children are read from its elements and freed recursively.
  if (!v.is_leaf()) {
    for (size_t i = 0; i < v.count; i++) {
      Inode in;
      if (Error err = ReadElement(v, i, &in)) return err;
      if (in.pgid == v.id) return PageCorruption(v.id, "branch element points at its own page");
      if (Error err = FreeTreeFrom(in.pgid, depth + 1)) return err;
    }
  }
  return tx_->FreePage(v.id);
}

Error BucketImpl::FreeTree() {
  // An inline bucket owns no pages.
  if (root_ == 0) return {};
  Error err = FreeTreeFrom(root_, 0);
  // root_ becomes 0 even when freeing failed.
  root_ = 0;
  return err;
}

Result<uint64_t> TxImpl::Allocate(size_t n) {
  DBImpl& db = *db_;
  db.AssertWriter(this);
  // The free list is tried first; 0 means it has no run of n pages.
  uint64_t id = db.freelist_.Allocate(n);
  if (id == 0) {
    id = meta_.pgid;
    // The mapping must cover one page past the new run. For example, with P=4096, pgid=10 and n=3,
    // min_size is 14*4096=57344, and a mapping of 57344 bytes or less is grown.
    uint64_t min_size = (id + n + 1) * db.page_size_;
    if (min_size >= map_len_) {
      if (Error err = db.Remap(min_size, this)) return {0, Error(err.kind(), "mmap allocate error: " + err.message())};
    }
    // The high-water mark moves past the new run.
    meta_.pgid += n;
  }
  // The buffer is zeroed, and only id and overflow are set here; the caller writes the rest. For
  // example, n=3 gives overflow 2.
  std::vector<uint8_t> buf(n * db.page_size_, 0);
  Store64(buf.data() + kPageId, id);
  Store32(buf.data() + kPageOverflow, static_cast<uint32_t>(n - 1));
  pages_[id] = std::move(buf);
  return {id, {}};
}

// ---- Rebalance ----

namespace {

// This works because a node's key matches its element in the parent; Spill and Rebalance keep the
// two in step.
size_t ChildIndex(Node* parent, Node* child) { return parent->LowerBound(child->key); }

// Moves the loaded child node of page pgid (if any) from below branch node from to below to.
void Reparent(Node* from, Node* to, uint64_t pgid, std::map<uint64_t, Node*>& nodes) {
  // Only a branch node's elements have loaded child nodes to move.
  if (from->is_leaf) return;
  auto it = nodes.find(pgid);
  if (it == nodes.end()) return;
  Node* child = it->second;
  if (child->parent) child->parent->RemoveChild(child);
  child->parent = to;
  to->children.push_back(child);
}

}  // namespace

Error Node::Rebalance() {
  // The flag is cleared first, so the recursion through parents handles each node once.
  if (!unbalanced) return {};
  unbalanced = false;
  BucketImpl& b = *bucket;
  const size_t threshold = b.tx_->db_->page_size_ / 4;
  // A node is kept if it is over a quarter page and has more than MinKeys elements. For example,
  // with P=4096 a node of 1500 bytes with enough keys stays.
  if (Size() > threshold && inodes.size() > MinKeys()) return {};

  // The root has no sibling; its only case is collapsing a branch with a single child.
  if (!parent) {
    // A root branch with one child takes over the child's contents.
    if (!is_leaf && inodes.size() == 1) {
      Result<Node*> child = b.LoadNode(inodes[0].pgid, this);
      if (child.err) return child.err;
      Node* c = child.value;
      // The root keeps its own pgid and takes the child's kind, elements and loaded children.
      is_leaf = c->is_leaf;
      inodes = std::move(c->inodes);
      children = std::move(c->children);
      // Loaded grandchildren now hang directly under the root.
      if (!is_leaf)
        for (const Inode& in : inodes) {
          auto it = b.nodes_.find(in.pgid);
          if (it != b.nodes_.end()) it->second->parent = this;
        }
      c->parent = nullptr;
      auto it = b.nodes_.find(c->pgid);
      // The child leaves nodes_ only if that entry still maps to it.
      if (it != b.nodes_.end() && it->second == c) b.nodes_.erase(it);
      // The child's page is freed; its contents now live in the root.
      return c->Free();
    }
    return {};
  }

  Node* const up = parent;
  // drop removes a child from this node's parent: its element, its loaded-child link, its nodes_
  // entry and its page.
  auto drop = [&](Node* gone) -> Error {
    up->Del(gone->key);
    up->RemoveChild(gone);
    auto it = b.nodes_.find(gone->pgid);
    if (it != b.nodes_.end() && it->second == gone) b.nodes_.erase(it);
    return gone->Free();
  };

  // An empty node is removed, and the parent, which lost an element, is rebalanced in turn.
  if (inodes.empty()) {
    if (Error err = drop(this)) return err;
    return up->Rebalance();
  }
  // A branch below the root needs at least two elements so that each child has a sibling.
  if (up->inodes.size() < 2) return PageCorruption(up->pgid, "branch with a single child below the root");

  size_t idx = ChildIndex(up, this);
  // The leftmost child pairs with the next sibling; every other child pairs with the previous one.
  // For example, with parent keys a,f,m and this key f, idx=1 and the sibling is the element at 0
  // (a).
  bool use_next = idx == 0;
  // The index is clamped to the parent's size.
  if (!use_next && idx > up->inodes.size()) idx = up->inodes.size();
  uint64_t target_id = use_next ? up->inodes[1].pgid : up->inodes[idx - 1].pgid;
  Node* target = nullptr;
  // A sibling that is already loaded is reused; pgid 0 never matches.
  for (Node* c : up->children)
    if (c->pgid == target_id && target_id != 0) target = c;
  if (!target) {
    Result<Node*> r = b.LoadNode(target_id, up);
    if (r.err) return r.err;
    target = r.value;
  }
  if (target == this) return PageCorruption(up->pgid, "two elements point at one page");
  if (target->is_leaf != is_leaf) return PageCorruption(up->pgid, "children of mixed kinds");

  // If the sibling can spare an element, one is borrowed instead of merging.
  if (target->inodes.size() > target->MinKeys()) {
    if (use_next) {
      // Moving a branch element also moves its loaded child node.
      Reparent(target, this, target->inodes.front().pgid, b.nodes_);
      inodes.push_back(target->inodes.front());
      target->inodes.erase(target->inodes.begin());
      // The sibling's first key changed, so its parent element is re-keyed from the old key to the
      // new one.
      up->Put(target->key, target->inodes[0].key, {}, target->pgid, 0);
      target->key = target->inodes[0].key;
    } else {
      Reparent(target, this, target->inodes.back().pgid, b.nodes_);
      inodes.insert(inodes.begin(), target->inodes.back());
      target->inodes.pop_back();
    }
    // This node's first key may have changed, for example after a prepend, so its parent element
    // is re-keyed too.
    up->Put(key, inodes[0].key, {}, pgid, 0);
    key = inodes[0].key;
    return {};
  }

  // Otherwise the nodes merge: the next sibling into this node, or this node into the previous
  // sibling. The emptied node is dropped and the parent is rebalanced.
  if (use_next) {
    for (const Inode& in : target->inodes) Reparent(target, this, in.pgid, b.nodes_);
    inodes.insert(inodes.end(), target->inodes.begin(), target->inodes.end());
    target->inodes.clear();
    if (Error err = drop(target)) return err;
  } else {
    for (const Inode& in : inodes) Reparent(this, target, in.pgid, b.nodes_);
    target->inodes.insert(target->inodes.end(), inodes.begin(), inodes.end());
    inodes.clear();
    if (Error err = drop(this)) return err;
  }
  return up->Rebalance();
}

Error BucketImpl::Rebalance() {
  // Ids are collected first, because Node::Rebalance erases entries from nodes_.
  std::vector<uint64_t> ids;
  for (auto& [id, n] : nodes_)
    if (n->unbalanced) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = nodes_.find(id);
    // An earlier merge may already have removed this node.
    if (it == nodes_.end()) continue;
    if (Error err = it->second->Rebalance()) return err;
  }
  // Nested buckets are rebalanced after this bucket's own nodes.
  for (auto& [name, child] : buckets_)
    if (Error err = child->Rebalance()) return err;
  return {};
}

// ---- Spill ----

Error Node::Spill() {
  // The flag stops a second spill when a parent created by a split spills its children again.
  if (spilled) return {};
  BucketImpl& b = *bucket;
  TxImpl& tx = *b.tx_;
  const size_t P = tx.db_->page_size_;
  // Children spill in order of first key; a node without elements sorts first.
  std::stable_sort(children.begin(), children.end(), [](Node* a, Node* c) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kc = c->inodes.empty() ? std::string_view() : c->inodes[0].key;
    return ka < kc;
  });
  for (size_t i = 0; i < children.size(); i++)
    if (Error err = children[i]->Spill()) return err;
  // All children have pages now, so the links are cleared.
  children.clear();

  // Split into parts that each fit a page.
  std::vector<Node*> parts;
  const size_t threshold = static_cast<size_t>(static_cast<double>(P) * 0.5);
  for (Node* node = this;;) {
    parts.push_back(node);
    // Nodes with four or fewer elements, or that fit in one page, are not split.
    if (node->inodes.size() <= 4 || node->SizeLessThan(P)) break;
    size_t sz = kPageHeaderSize, index = 0;
    // The first two elements always stay, and at least two are left for the next part. For
    // example, with P=4096 (threshold 2048) and elements of 700 bytes, i=2 breaks because
    // header+1400+700 exceeds 2048. So index=2: the node keeps 0 and 1, and the rest move to a new
    // sibling, which loops to split again.
    for (size_t i = 0; i + 2 < node->inodes.size(); i++) {
      index = i;
      const Inode& in = node->inodes[i];
      size_t el = kElementSize + in.key.size() + (node->is_leaf ? in.value.size() : 0);
      if (i >= 2 && sz + el > threshold) break;
      sz += el;
    }
    // Splitting the root creates a new branch parent with pgid 0, which is spilled at the end.
    if (!node->parent) {
      Node* new_parent = tx.NewNode(&b, false);
      new_parent->children.push_back(node);
      node->parent = new_parent;
    }
    Node* next = tx.NewNode(&b, node->is_leaf);
    next->parent = node->parent;
    node->parent->children.push_back(next);
    next->inodes.assign(node->inodes.begin() + static_cast<long>(index), node->inodes.end());
    node->inodes.resize(index);
    node = next;
  }

  for (Node* part : parts) {
    // Page headers hold the count in 16 bits, and readers reject counts over kMaxElements.
    if (part->inodes.size() > kMaxElements) return Error("node with too many elements");
    // Copy-on-write: the old page is freed and each part gets fresh pages.
    if (Error err = part->Free()) return err;
    // For example, with P=4096 a size of 5000 needs 2 pages, and so does a size of exactly 4096.
    size_t count = part->Size() / P + 1;
    Result<uint64_t> id = tx.Allocate(count);
    if (id.err) return id.err;
    part->pgid = id.value;
    part->Write(tx.pages_[id.value].data());
    part->spilled = true;
    if (part->parent) {
      if (part->inodes.empty()) return PageCorruption(part->pgid, "empty node below the root");
      // A part that was already in the parent is found by its old key; a new part is inserted
      // under its first key.
      std::string_view k = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->Put(k, part->inodes[0].key, {}, part->pgid, 0);
      part->key = part->inodes[0].key;
    }
  }
  // A parent made by a root split has no page yet and is not spilled by anyone else.
  if (parent && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return {};
}

bool BucketImpl::Inlineable() const {
  Node* n = root_node_;
  // An inline bucket needs a loaded root leaf.
  if (!n || !n->is_leaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    if (in.flags & kBucketLeafFlag) return false;
    size += kElementSize + in.key.size() + in.value.size();
    // Nested buckets prevent inlining, and so does a total over a quarter page; for example, with
    // P=4096 the limit is 1024 bytes.
    if (size > tx_->db_->page_size_ / 4) return false;
  }
  return true;
}

Error BucketImpl::Spill() {
  TxImpl& tx = *tx_;
  // Children spill first, because this bucket's leaf entry for each child stores the child's new
  // root id or inline image.
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->Inlineable()) {
      // An inlined child frees its pages; its contents move into the parent's value.
      if (Error err = child->FreeTree()) return err;
      Node* root = child->root_node_;
      size_t size = root->Size();
      auto buf = std::make_unique<char[]>(kBucketHeaderSize + size);
      // Zeroing leaves the root field 0, which OpenChild reads as inline.
      std::memset(buf.get(), 0, kBucketHeaderSize + size);
      auto p = reinterpret_cast<uint8_t*>(buf.get());
      Store64(p + kBucketSequence, child->sequence_);
      root->Write(p + kBucketHeaderSize);
      value = std::string_view(buf.get(), kBucketHeaderSize + size);
      tx.bytes_arena_.push_back(std::move(buf));
    } else {
      // Otherwise the child's tree goes to pages, and the header records the new root.
      if (Error err = child->Spill()) return err;
      uint8_t header[kBucketHeaderSize];
      Store64(header + kBucketRoot, child->root_);
      Store64(header + kBucketSequence, child->sequence_);
      value = tx.Keep(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    }
    // A child with no loaded root has no changes, so its entry stays as it was.
    if (!child->root_node_) continue;
    Result<Node*> leaf = LoadPath(name);
    if (leaf.err) return leaf.err;
    size_t i = leaf.value->LowerBound(name);
    // The entry must still be a bucket under this name.
    if (i >= leaf.value->inodes.size() || leaf.value->inodes[i].key != name ||
        !(leaf.value->inodes[i].flags & kBucketLeafFlag))
      return Error("bucket " + name + " vanished from its parent");
    // The key view already stored in the leaf is reused.
    std::string_view k = leaf.value->inodes[i].key;
    leaf.value->Put(k, k, value, 0, kBucketLeafFlag);
  }
  if (!root_node_) return {};
  if (Error err = root_node_->Spill()) return err;
  // A root split may have added a level, so root_node_ moves up to the top node.
  root_node_ = root_node_->Root();
  root_ = root_node_->pgid;
  return {};
}

// ---- Tx ----

Tx::~Tx() = default;

TxImpl::~TxImpl() {
  // Destroying an open transaction rolls it back.
  if (open_) (void)Rollback();
}

bool Tx::Writable() const { return ImplOf(*this).writable_; }

uint64_t Tx::ID() const { return ImplOf(*this).meta_.txid; }

const Error& Tx::Err() const { return ImplOf(*this).err_; }

DB& Tx::db() const { return *ImplOf(*this).db_; }

// The top-level bucket operations run on the transaction's root bucket.
Bucket* Tx::Bucket(std::string_view name) { return ImplOf(*this).root_->Nested(name); }

Result<Bucket*> Tx::CreateBucket(std::string_view name) { return ImplOf(*this).root_->CreateBucket(name); }

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return ImplOf(*this).root_->CreateBucketIfNotExists(name);
}

Error Tx::DeleteBucket(std::string_view name) { return ImplOf(*this).root_->DeleteBucket(name); }

Error Tx::ForEach(const std::function<Error(std::string_view, kvstore::Bucket&)>& fn) {
  TxImpl& tx = ImplOf(*this);
  BucketImpl& root = *tx.root_;
  return root.ForEach([&](std::string_view name, std::string_view value) -> Error {
    // Only top-level buckets are visited; plain values at the top level are skipped.
    if (value.data() != nullptr) return {};
    kvstore::Bucket* b = root.Nested(name);
    if (!b) return tx.err_ ? tx.err_ : Error::Corruption("bucket " + std::string(name) + " cannot be opened");
    return fn(name, *b);
  });
}

void TxImpl::End() {
  // The flag is cleared first, so later calls see TxClosed.
  open_ = false;
  if (writable_) {
    // A write transaction releases its written pages, its mapping reference and retained_, then
    // gives up the writer role.
    pages_.clear();
    map_.reset();
    retained_.clear();
    db_->AssertWriter(this);
    db_->EndWrite();
  } else {
    // A read transaction gives back its reader slot.
    db_->EndRead(slot_);
    slot_ = nullptr;
  }
}

void TxImpl::RollbackWrite() {
  DBImpl& db = *db_;
  db.AssertWriter(this);
  // Frees filed under this transaction's id are dropped.
  db.freelist_.Rollback(meta_.txid);
  // The free list is then reloaded from the committed free-list page, which also drops any
  // allocations this transaction took from it. The reload is skipped when that page does not lie
  // below the committed high-water mark.
  const Meta current = db.meta_;
  const Mapping* map = db.map_.get();
  if (map) {
    const uint8_t* fp = map->data + current.freelist * db.page_size_;
    uint64_t overflow = Load32(fp + kPageOverflow);
    if (current.freelist + overflow < current.pgid)
      (void)db.freelist_.Reload(fp, (overflow + 1) * db.page_size_, current.freelist, current.pgid);
  }
}

Error Tx::Rollback() {
  TxImpl& tx = ImplOf(*this);
  if (!tx.open_) return TxClosed();
  if (tx.writable_) tx.RollbackWrite();
  tx.End();
  return {};
}

Error Tx::Commit() {
  TxImpl& tx = ImplOf(*this);
  if (!tx.open_) return TxClosed();
  if (!tx.writable_) return TxNotWritable();
  DBImpl& db = *tx.db_;
  db.AssertWriter(&tx);
  const uint32_t P = db.page_size_;
  // Every failure rolls back and ends the transaction, so a failed Commit leaves it closed.
  auto fail = [&tx](Error err) {
    tx.RollbackWrite();
    tx.End();
    return err;
  };
  if (tx.err_) return fail(tx.err_);
  // Rebalance runs before Spill, so merged nodes are written once, in their final shape.
  if (Error err = tx.root_->Rebalance()) return fail(err);
  if (Error err = tx.root_->Spill()) return fail(err);
  tx.meta_.root = tx.root_->root_;

  // The new free list replaces the old one.
  if (Error err = tx.FreePage(tx.meta_.freelist)) return fail(err);
  // The new free list is sized after the old page has been freed.
  size_t count = db.freelist_.Size() / P + 1;
  Result<uint64_t> fl = tx.Allocate(count);
  if (fl.err) return fail(fl.err);
  db.freelist_.Write(tx.pages_[fl.value].data());
  tx.meta_.freelist = fl.value;

  // Pages in id order, then a sync, then the meta page, then a sync.
  uint64_t end = 0;
  // end tracks the furthest byte written, which becomes the file size.
  for (auto& [id, buf] : tx.pages_) {
    if (Error err = db.WriteAll(buf.data(), buf.size(), id * P)) return fail(err);
    end = std::max<uint64_t>(end, id * P + buf.size());
  }
  // Data pages are synced before the meta page is written, so a durable meta page never names
  // pages that were not written.
  if (!db.options_.no_sync)
    if (Error err = db.SyncData()) return fail(err);

  std::vector<uint8_t> page(P, 0);
  // Meta slots alternate by transaction id, so the previous commit's meta page stays intact in the
  // other slot. For example, txid 7 writes page 1.
  uint64_t slot = tx.meta_.txid % 2;
  Store64(page.data() + kPageId, slot);
  Store16(page.data() + kPageFlags, kMetaPage);
  // The checksum is taken after root and freelist are final.
  tx.meta_.checksum = MetaChecksum(tx.meta_);
  EncodeMeta(tx.meta_, page.data());
  // The slot's previous contents, to put back if the new meta page cannot be made durable.
  std::vector<uint8_t> previous(tx.data_ + slot * P, tx.data_ + (slot + 1) * P);
  Error err = db.WriteAll(page.data(), page.size(), slot * P);
  // The commit counts only once the meta page is synced, unless no_sync is set.
  if (!err && !db.options_.no_sync) err = db.SyncData();
  if (err) {
    (void)db.WriteAll(previous.data(), previous.size(), slot * P);
    // Putting the previous slot back is best-effort; its errors are ignored.
    if (!db.options_.no_sync) (void)db.SyncData();
    return fail(err);
  }
  // Only after the meta page is written are the database's meta page and file size updated and
  // published; End then gives up the writer role.
  db.meta_ = tx.meta_;
  db.file_size_ = std::max<uint64_t>(db.file_size_, end);
  db.Publish();
  tx.End();
  return {};
}

}  // namespace merovane::kvstore
