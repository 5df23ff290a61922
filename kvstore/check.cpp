// Consistency checker: walks every tree of a snapshot and the free list and accounts for every
// page below the high-water mark.

#include <functional>

#include "kvstore/internal.h"
#include "kvstore/tx_internal.h"

namespace merovane::kvstore {

using namespace layout;

namespace {

// Checker copies the snapshot's meta, page size, data pointer and page limit out of one
// transaction, then builds its problem list from Run. owner_ gives each page id below the
// high-water mark the label of whatever claimed it.
class Checker {
 public:
  Checker(const TxImpl& tx, size_t max)
      : max_(max), meta_(tx.meta_), page_size_(tx.db_->page_size_), data_(tx.data_), limit_(tx.page_limit_) {}

  std::vector<std::string> Run() {
    // If the high-water mark exceeds the page limit taken from the transaction, owner_ and every
    // page read would cover pages past that limit, so the check stops before reading anything.
    if (meta_.pgid > limit_) {
      Problem("high-water mark " + std::to_string(meta_.pgid) + " lies beyond the end of the file");
      return problems_;
    }
    // A null entry means the page is unclaimed. Meta pages are claimed first, then the free list,
    // then the trees. So a tree page that is also listed as free is reported as used twice, naming
    // "free" and "tree".
    owner_.assign(meta_.pgid, nullptr);
    Mark(0, 0, "meta");
    Mark(1, 0, "meta");
    CheckFreelist();
    CheckTree(meta_.root, 0, "", nullptr, nullptr, "top-level tree");
    // The sweep also stops once max_ problems are collected, so a badly broken file does not walk
    // every page.
    for (uint64_t id = 0; id < meta_.pgid && problems_.size() < max_; id++)
      if (!owner_[id]) Problem(PageError(id, "unreachable: neither in a tree nor in the free list"));
    return problems_;
  }

 private:
  // Problems beyond max_ are dropped, so the list never grows past max_ entries.
  void Problem(std::string p) {
    if (problems_.size() < max_) problems_.push_back(std::move(p));
  }

  // Claims pages id..id+overflow for what; false when any is out of range or taken.
  bool Mark(uint64_t id, uint64_t overflow, const char* what) {
    // The whole run must lie below pgid. The second test catches id + overflow wrapping past 2^64.
    // Example: id 5 with overflow 2 claims pages 5, 6 and 7 when pgid is 8, and fails when pgid is
    // 7.
    if (id + overflow >= meta_.pgid || id + overflow < id) {
      Problem(PageError(id, std::string(what) + " page at or beyond the high-water mark " + std::to_string(meta_.pgid)));
      return false;
    }
    bool ok = true;
    // A page already taken keeps its first label. The loop goes on, so the rest of the run is
    // still claimed.
    for (uint64_t i = id; i <= id + overflow; i++) {
      if (owner_[i]) {
        Problem(PageError(i, std::string("used twice: ") + owner_[i] + " and " + what));
        ok = false;
      } else {
        owner_[i] = what;
      }
    }
    return ok;
  }

  const uint8_t* PageAt(uint64_t id) const { return data_ + id * page_size_; }

  void CheckFreelist() {
    uint64_t id = meta_.freelist;
    // Ids 0 and 1 are the meta pages, so the free list cannot start there.
    if (id < 2 || id >= meta_.pgid) {
      Problem(PageError(id, "free-list page out of range"));
      return;
    }
    const uint8_t* p = PageAt(id);
    uint64_t overflow = Load32(p + kPageOverflow);
    if (Load64(p + kPageId) != id) Problem(PageError(id, "header names page " + std::to_string(Load64(p + kPageId))));
    // When the claim fails the ids are not read, so the free pages stay unclaimed and are reported
    // as unreachable by Run.
    if (!Mark(id, overflow, "free list")) return;
    std::vector<uint64_t> ids;
    // The buffer spans the free-list page and its overflow pages.
    if (Error err = ReadFreelistIds(p, (overflow + 1) * page_size_, id, &ids)) {
      Problem(err.message());
      return;
    }
    for (size_t i = 0; i < ids.size(); i++) {
      if (i > 0 && ids[i] <= ids[i - 1]) Problem(PageError(id, "free ids not ascending at " + std::to_string(i)));
      // Meta ids are skipped rather than marked, so they are reported once instead of also as used
      // twice.
      if (ids[i] < 2) {
        Problem(PageError(id, "lists meta page " + std::to_string(ids[i]) + " as free"));
        continue;
      }
      Mark(ids[i], 0, "free");
    }
  }

  // Checks the elements of a view; keys within [lo, hi) (hi empty: unbounded).
  void CheckTree(uint64_t id, size_t depth, std::string_view lo, const std::string_view* hi,
                 const PageView* inline_view, const std::string& where) {
    // This check stops the recursion once the problem list is full.
    if (problems_.size() >= max_) return;
    // Depth counts both branch levels and nested buckets.
    if (depth > kMaxTreeDepth) {
      Problem(PageError(id, "tree deeper than " + std::to_string(kMaxTreeDepth) + " levels in " + where));
      return;
    }
    PageView v;
    // An inline view has no page of its own, so nothing is claimed and id is 0.
    if (inline_view) {
      v = *inline_view;
    } else {
      if (id < 2 || id >= meta_.pgid) {
        Problem(PageError(id, "tree page out of range in " + where));
        return;
      }
      const uint8_t* p = PageAt(id);
      uint64_t overflow = Load32(p + kPageOverflow);
      if (Load64(p + kPageId) != id) Problem(PageError(id, "header names page " + std::to_string(Load64(p + kPageId))));
      if (!Mark(id, overflow, "tree")) return;
      if (Error err = MakeTreeView(p, (overflow + 1) * page_size_, id, &v)) {
        Problem(err.message() + " in " + where);
        return;
      }
    }
    if (!v.is_leaf() && v.count == 0) Problem(PageError(id, "empty branch page in " + where));
    std::vector<Inode> elems(v.count);
    for (size_t i = 0; i < v.count; i++) {
      if (Error err = ReadElement(v, i, &elems[i])) {
        Problem(err.message() + " in " + where);
        return;
      }
      const std::string_view& k = elems[i].key;
      // The order must be strict, so two equal keys are reported.
      if (i > 0 && !(elems[i - 1].key < k)) Problem(PageError(id, "keys not ascending at element " + std::to_string(i)));
      // The top call passes an empty lo, which no key sorts before.
      if (k < lo) Problem(PageError(id, "key at element " + std::to_string(i) + " sorts before its branch key"));
      if (hi && !(k < *hi)) Problem(PageError(id, "key at element " + std::to_string(i) + " sorts after the next branch key"));
    }
    if (v.is_leaf()) {
      for (const Inode& in : elems) {
        // A plain leaf value must carry zero flags.
        if (!(in.flags & kBucketLeafFlag)) {
          if (in.flags != 0) Problem(PageError(id, "unknown element flags"));
          continue;
        }
        std::string name = where + "/" + std::string(in.key);
        if (inline_view) {
          Problem("inline bucket " + where + " holds the nested bucket " + std::string(in.key));
          continue;
        }
        if (in.value.size() < kBucketHeaderSize) {
          Problem(PageError(id, "bucket " + name + " has a value shorter than its header"));
          continue;
        }
        auto p = reinterpret_cast<const uint8_t*>(in.value.data());
        uint64_t root = Load64(p + kBucketRoot);
        // A nonzero root means a page-backed bucket whose value is only the header. A zero root
        // means an inline leaf follows the header.
        if (root != 0) {
          if (in.value.size() != kBucketHeaderSize)
            Problem(PageError(id, "bucket " + name + " has a page root and a longer value"));
          CheckTree(root, depth + 1, "", nullptr, nullptr, "bucket " + name);
          continue;
        }
        PageView iv;
        if (Error err = MakeTreeView(p + kBucketHeaderSize, in.value.size() - kBucketHeaderSize, 0, &iv)) {
          Problem("inline bucket " + name + ": " + err.message());
          continue;
        }
        if (!iv.is_leaf()) {
          Problem("inline bucket " + name + " holds a branch page");
          continue;
        }
        // Example: with 4096-byte pages the inline part may hold at most 1024 bytes.
        if (in.value.size() - kBucketHeaderSize > page_size_ / 4)
          Problem("inline bucket " + name + " is larger than a quarter page");
        CheckTree(0, depth + 1, "", nullptr, &iv, "bucket " + name);
      }
      return;
    }
    for (size_t i = 0; i < elems.size(); i++) {
      // Reported here instead of as a double claim from the recursive call.
      if (elems[i].pgid == id) {
        Problem(PageError(id, "branch element points at its own page"));
        continue;
      }
      // Child i gets [key i, key i+1), and the last child inherits the parent's upper bound.
      // Example: keys "a" and "m" under a bound "t" give [a, m) and [m, t).
      std::string_view next = i + 1 < elems.size() ? elems[i + 1].key : std::string_view();
      const std::string_view* upper = i + 1 < elems.size() ? &next : hi;
      CheckTree(elems[i].pgid, depth + 1, elems[i].key, upper, nullptr, where);
    }
  }

  size_t max_;
  Meta meta_;
  uint32_t page_size_;
  const uint8_t* data_;
  uint64_t limit_;
  // Every label comes from a string literal passed to Mark.
  std::vector<const char*> owner_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> Check(Tx& tx, size_t max_problems) {
  // A read transaction that already failed returns its error as the only problem, without walking
  // pages.
  if (!tx.Writable() && tx.Err()) return {tx.Err().message()};
  return Checker(ImplOf(tx), max_problems).Run();
}

}  // namespace merovane::kvstore
