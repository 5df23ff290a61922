// Byte layout of pages: meta pages, tree pages and their elements, in-memory nodes written back
// into pages, and the free list.

#include <algorithm>
#include <cstdio>

#include "kvstore/internal.h"

namespace merovane::kvstore {

using namespace layout;

// Each byte is XORed into the running value, which is then multiplied by the fixed prime, so the
// result depends on byte order; with n of zero the starting value comes back unchanged.
uint64_t Fnv1a64(const uint8_t* data, size_t n) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= data[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Reads each field at its fixed layout offset with no checks; the stored checksum comes back as
// is, and ValidateMeta is what tests it.
Meta DecodeMeta(const uint8_t* page) {
  Meta m;
  m.magic = Load32(page + kMetaMagic);
  m.version = Load32(page + kMetaVersion);
  m.page_size = Load32(page + kMetaPageSize);
  m.flags = Load32(page + kMetaFlags);
  m.root = Load64(page + kMetaRoot);
  m.sequence = Load64(page + kMetaSequence);
  m.freelist = Load64(page + kMetaFreelist);
  m.pgid = Load64(page + kMetaPgid);
  m.txid = Load64(page + kMetaTxid);
  m.checksum = Load64(page + kMetaChecksum);
  return m;
}

void EncodeMeta(const Meta& m, uint8_t* page) {
  Store32(page + kMetaMagic, m.magic);
  Store32(page + kMetaVersion, m.version);
  Store32(page + kMetaPageSize, m.page_size);
  Store32(page + kMetaFlags, m.flags);
  Store64(page + kMetaRoot, m.root);
  Store64(page + kMetaSequence, m.sequence);
  Store64(page + kMetaFreelist, m.freelist);
  Store64(page + kMetaPgid, m.pgid);
  Store64(page + kMetaTxid, m.txid);
  Store64(page + kMetaChecksum, m.checksum);
}

// Encodes into a zeroed scratch buffer and hashes only the bytes from kMetaMagic up to
// kMetaChecksum, so the checksum field is left out and m.checksum may hold anything when this is
// called.
uint64_t MetaChecksum(const Meta& m) {
  uint8_t buf[kMetaEnd] = {};
  EncodeMeta(m, buf);
  return Fnv1a64(buf + kMetaMagic, kMetaChecksum - kMetaMagic);
}

// Hashes the page bytes directly over the same range MetaChecksum uses, so a page written by
// EncodeMeta with that checksum passes; the checksum is tested before magic and version, so a
// damaged page reports a checksum error first.
Error ValidateMeta(const uint8_t* page) {
  Meta m = DecodeMeta(page);
  if (m.checksum != 0 && m.checksum != Fnv1a64(page + kMetaMagic, kMetaChecksum - kMetaMagic))
    return Error::Corruption("checksum error");
  if (m.magic != kMagic) return Error::Corruption("invalid database");
  if (m.version != kVersion) return Error::Corruption("version mismatch");
  return {};
}

std::string PageError(uint64_t id, const std::string& what) {
  return "page " + std::to_string(id) + ": " + what;
}

// Accepts only the exact branch or leaf flag values, so a page with both bits or any other bits
// set is rejected. The element count is widened to 64 bits before multiplying, so the fit check
// cannot wrap. Element contents are not checked here; ReadElement and ReadKey check each element
// as it is read.
Error MakeTreeView(const uint8_t* p, size_t len, uint64_t id, PageView* out) {
  if (len < kPageHeaderSize) return PageCorruption(id, "shorter than a page header");
  uint16_t flags = Load16(p + kPageFlags);
  uint16_t count = Load16(p + kPageCount);
  if (flags != kBranchPage && flags != kLeafPage) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "not a branch or leaf page (flags 0x%x)", flags);
    return PageCorruption(id, buf);
  }
  if (count > kMaxElements) return PageCorruption(id, "element count " + std::to_string(count) + " too large");
  if (kPageHeaderSize + uint64_t{count} * kElementSize > len)
    return PageCorruption(id, "element array runs past the page");
  out->p = p;
  out->len = len;
  out->id = id;
  out->flags = flags;
  out->count = count;
  return {};
}

// The caller must pass i below v.count. The stored position is relative to the element's own
// offset. For example, element 2 with pos 40 has its key at kPageHeaderSize + 2 * kElementSize +
// 40. Branch elements carry no value, so vsize stays 0 and the bound covers only the key. The
// returned views point into the page bytes.
Error ReadElement(const PageView& v, size_t i, Inode* out) {
  const uint8_t* e = v.p + kPageHeaderSize + i * kElementSize;
  uint64_t start = kPageHeaderSize + i * kElementSize;
  uint64_t ksize, vsize = 0;
  if (v.is_leaf()) {
    out->flags = Load32(e + kLeafElementFlags);
    start += Load32(e + kLeafElementPos);
    ksize = Load32(e + kLeafElementKeySize);
    vsize = Load32(e + kLeafElementValueSize);
    out->pgid = 0;
  } else {
    out->flags = 0;
    start += Load32(e + kBranchElementPos);
    ksize = Load32(e + kBranchElementKeySize);
    out->pgid = Load64(e + kBranchElementPgid);
  }
  if (ksize == 0) return PageCorruption(v.id, "element " + std::to_string(i) + " has an empty key");
  if (start + ksize + vsize > v.len)
    return PageCorruption(v.id, "element " + std::to_string(i) + " lies outside the page");
  out->key = std::string_view(reinterpret_cast<const char*>(v.p + start), ksize);
  out->value = std::string_view(reinterpret_cast<const char*>(v.p + start + ksize), vsize);
  return {};
}

// Runs the same bounds checks as ReadElement, including the value size for leaves, so a key read
// here is accepted only where a full element read would be.
Error ReadKey(const PageView& v, size_t i, std::string_view* key) {
  const uint8_t* e = v.p + kPageHeaderSize + i * kElementSize;
  uint64_t start = kPageHeaderSize + i * kElementSize;
  uint64_t ksize, vsize = 0;
  if (v.is_leaf()) {
    start += Load32(e + kLeafElementPos);
    ksize = Load32(e + kLeafElementKeySize);
    vsize = Load32(e + kLeafElementValueSize);
  } else {
    start += Load32(e + kBranchElementPos);
    ksize = Load32(e + kBranchElementKeySize);
  }
  if (ksize == 0) return PageCorruption(v.id, "element " + std::to_string(i) + " has an empty key");
  if (start + ksize + vsize > v.len)
    return PageCorruption(v.id, "element " + std::to_string(i) + " lies outside the page");
  *key = std::string_view(reinterpret_cast<const char*>(v.p + start), ksize);
  return {};
}

// ---- Node ----

size_t Node::Size() const {
  // Counts one element slot plus the key for every inode, and the value only for leaves. This
  // matches the bytes Write lays out.
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += kElementSize + in.key.size() + (is_leaf ? in.value.size() : 0);
  return sz;
}

// Stops as soon as the running total reaches v; a node of exactly v bytes returns false.
bool Node::SizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += kElementSize + in.key.size() + (is_leaf ? in.value.size() : 0);
    if (sz >= v) return false;
  }
  return true;
}

// The inodes must already be sorted by KeyLess. The result equals inodes.size() when every key is
// less than key.
size_t Node::LowerBound(std::string_view key) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return KeyLess(in.key, k); });
  return static_cast<size_t>(it - inodes.begin());
}

// Looks up by old_key so that an existing entry can be rekeyed in place. When old_key is absent, a
// blank inode is inserted at old_key's position; sorted order then holds only if new_key belongs
// at that same place.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child, uint32_t flags) {
  size_t i = LowerBound(old_key);
  if (i >= inodes.size() || inodes[i].key != old_key) inodes.insert(inodes.begin() + static_cast<long>(i), Inode{});
  Inode& in = inodes[i];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = child;
}

// An absent key is a no-op and leaves unbalanced as it was; only a real removal marks the node.
void Node::Del(std::string_view k) {
  size_t i = LowerBound(k);
  if (i >= inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + static_cast<long>(i));
  unbalanced = true;
}

void Node::RemoveChild(Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

// All element slots come first, then each inode's key and value packed in inode order. With two
// leaf inodes, element 0's pos is 2 * kElementSize. Element 1's pos is kElementSize + key0 size +
// value0 size. buf must hold at least Size() bytes.
void Node::Write(uint8_t* buf) const {
  Store16(buf + kPageFlags, is_leaf ? kLeafPage : kBranchPage);
  Store16(buf + kPageCount, static_cast<uint16_t>(inodes.size()));
  size_t off = kPageHeaderSize + inodes.size() * kElementSize;
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    uint8_t* e = buf + kPageHeaderSize + i * kElementSize;
    uint32_t pos = static_cast<uint32_t>(off - (kPageHeaderSize + i * kElementSize));
    if (is_leaf) {
      Store32(e + kLeafElementFlags, in.flags);
      Store32(e + kLeafElementPos, pos);
      Store32(e + kLeafElementKeySize, static_cast<uint32_t>(in.key.size()));
      Store32(e + kLeafElementValueSize, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(e + kBranchElementPos, pos);
      Store32(e + kBranchElementKeySize, static_cast<uint32_t>(in.key.size()));
      Store64(e + kBranchElementPgid, in.pgid);
    }
    if (!in.key.empty()) std::memcpy(buf + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (is_leaf) {
      if (!in.value.empty()) std::memcpy(buf + off, in.value.data(), in.value.size());
      off += in.value.size();
    }
  }
}

// ---- Free list ----

Error ReadFreelistIds(const uint8_t* page, size_t len, uint64_t page_id, std::vector<uint64_t>* ids) {
  // Unlike tree pages, the free-list flag is tested as a single bit, so other flag bits may also
  // be set.
  if (len < kPageHeaderSize) return PageCorruption(page_id, "free-list page too short");
  uint16_t flags = Load16(page + kPageFlags);
  if ((flags & kFreelistPage) == 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "not a free-list page (flags 0x%x)", flags);
    return PageCorruption(page_id, buf);
  }
  uint64_t n = Load16(page + kPageCount);
  size_t off = kFreelistIds;
  // A count equal to the overflow marker means the real 64-bit count is stored at kFreelistIds,
  // with the ids starting 8 bytes later.
  if (n == kFreelistOverflowCount) {
    if (len < kFreelistIds + 8) return PageCorruption(page_id, "free-list page too short");
    n = Load64(page + kFreelistIds);
    off += 8;
  }
  // Divides rather than multiplying n by 8, so a huge stored count cannot wrap the bound.
  if (n > (len - off) / 8) return PageCorruption(page_id, "free-list ids run past the page");
  ids->resize(n);
  for (uint64_t i = 0; i < n; i++) (*ids)[i] = Load64(page + off + 8 * i);
  return {};
}

// Sorts, then rejects any id below 2 (the meta pages), at or above limit, or repeated. On error
// nothing is changed. The cache is rebuilt from the new ids plus every id still pending.
Error Freelist::Read(const uint8_t* page, size_t len, uint64_t page_id, uint64_t limit) {
  std::vector<uint64_t> ids;
  if (Error err = ReadFreelistIds(page, len, page_id, &ids)) return err;
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); i++) {
    if (ids[i] < 2 || ids[i] >= limit)
      return PageCorruption(page_id, "free page id " + std::to_string(ids[i]) + " out of range");
    if (i > 0 && ids[i] == ids[i - 1])
      return PageCorruption(page_id, "free page id " + std::to_string(ids[i]) + " listed twice");
  }
  ids_ = std::move(ids);
  cache_.clear();
  cache_.insert(ids_.begin(), ids_.end());
  for (auto& [tx, list] : pending_) cache_.insert(list.begin(), list.end());
  return {};
}

// Unlike Read, this never fails on bad ids. Ids that are pending, below 2, at or above limit, or
// duplicated are dropped, and pending_ is kept as it was.
Error Freelist::Reload(const uint8_t* page, size_t len, uint64_t page_id, uint64_t limit) {
  std::vector<uint64_t> ids;
  if (Error err = ReadFreelistIds(page, len, page_id, &ids)) return err;
  std::unordered_set<uint64_t> pending;
  for (auto& [tx, list] : pending_) pending.insert(list.begin(), list.end());
  std::vector<uint64_t> kept;
  for (uint64_t id : ids)
    if (!pending.count(id) && id >= 2 && id < limit) kept.push_back(id);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  ids_ = std::move(kept);
  cache_ = std::move(pending);
  cache_.insert(ids_.begin(), ids_.end());
  return {};
}

// Takes the first run of n consecutive ids in the sorted list; 0 means no such run, since a free
// id is never below 2. For example, with ids_ {3,4,7,8,9} and n = 3, a gap resets initial to 7. At
// 9 the run length reaches 3, so ids_[2..4] are removed and 7 is returned.
uint64_t Freelist::Allocate(size_t n) {
  if (n == 0 || ids_.empty()) return 0;
  uint64_t initial = 0, prev = 0;
  for (size_t i = 0; i < ids_.size(); i++) {
    uint64_t id = ids_[i];
    if (prev == 0 || id - prev != 1) initial = id;
    if (id - initial + 1 == n) {
      size_t first = i + 1 - n;
      for (size_t j = first; j <= i; j++) cache_.erase(ids_[j]);
      ids_.erase(ids_.begin() + static_cast<long>(first), ids_.begin() + static_cast<long>(i + 1));
      return initial;
    }
    prev = id;
  }
  return 0;
}

// Frees id and its overflow pages, so id 10 with overflow 2 records 10, 11 and 12 under txid. The
// cache catches a page that is already free or pending.
Error Freelist::Free(uint64_t txid, uint64_t id, uint32_t overflow) {
  if (id < 2) return PageCorruption(id, "a meta page cannot be freed");
  std::vector<uint64_t>& list = pending_[txid];
  for (uint64_t i = id; i <= id + overflow; i++) {
    if (!cache_.insert(i).second) return PageCorruption(i, "freed twice");
    list.push_back(i);
  }
  return {};
}

// The loop stops at the first txid above the given one, relying on pending_ iterating in ascending
// txid. The released ids stay in cache_ because they remain free; they are merged in, keeping ids_
// sorted.
void Freelist::Release(uint64_t txid) {
  std::vector<uint64_t> moved;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    moved.insert(moved.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (moved.empty()) return;
  std::sort(moved.begin(), moved.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + moved.size());
  std::merge(ids_.begin(), ids_.end(), moved.begin(), moved.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
}

// Drops only this transaction's pending ids, removing them from the cache so they can be freed
// again; ids_ is untouched.
void Freelist::Rollback(uint64_t txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  for (uint64_t id : it->second) cache_.erase(id);
  pending_.erase(it);
}

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (auto& [tx, list] : pending_) n += list.size();
  return n;
}

// Includes ids still pending, so the written list also covers pages that are not yet reusable.
std::vector<uint64_t> Freelist::All() const {
  std::vector<uint64_t> all = ids_;
  for (auto& [tx, list] : pending_) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Counts below the overflow marker fit the 16-bit count field. Otherwise the marker is stored with
// a 64-bit count at kFreelistIds and the ids shifted by 8, mirroring ReadFreelistIds.
void Freelist::Write(uint8_t* page) const {
  std::vector<uint64_t> all = All();
  Store16(page + kPageFlags, kFreelistPage);
  size_t off = kFreelistIds;
  if (all.size() < kFreelistOverflowCount) {
    Store16(page + kPageCount, static_cast<uint16_t>(all.size()));
  } else {
    Store16(page + kPageCount, kFreelistOverflowCount);
    Store64(page + kFreelistIds, all.size());
    off += 8;
  }
  for (size_t i = 0; i < all.size(); i++) Store64(page + off + 8 * i, all[i]);
}

}  // namespace merovane::kvstore
