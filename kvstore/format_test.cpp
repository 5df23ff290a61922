// Byte-exact file contents: a new file, the first inserts, inline buckets moving out and back,
// splits, overflow pages, the free list in both forms and meta page validation.

#include <gtest/gtest.h>

#include "kvstore/internal.h"
#include "kvstore/test_util.h"

namespace merovane::kvstore {
namespace {

using namespace testing;

// Page size of every file these tests open; page n of a file starts at n * P, and it matches the
// page size written into each expected meta page.
constexpr size_t P = 4096;

// The 16-byte page header, little-endian: page id, flags, element count, then the number of extra
// pages. The tests use flags 0x04 for meta, 0x02 for leaf, 0x01 for branch and 0x10 for free-list
// pages.
std::string Header(uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow = 0) {
  return Le64(id) + Le16(flags) + Le16(count) + Le32(overflow);
}

// Zero-fills an image to n bytes, which is how unused page space appears in the file; resize also
// truncates, so callers check sizes where an image could reach n.
std::string Pad(std::string s, size_t n = P) {
  s.resize(n, '\0');
  return s;
}

// Field offsets after the header: magic 16, version 20, page size 24, flags 28, root 32, sequence
// 40, free list 48, high-water mark 56, txid 64, checksum 72. MetaValidation and the page-one test
// patch bytes at these offsets.
std::string MetaPage(uint64_t id, uint64_t root, uint64_t freelist, uint64_t hwm, uint64_t txid, uint64_t checksum) {
  return Pad(Header(id, 0x04, 0) + Le32(0xED0CDAED) + Le32(2) + Le32(4096) + Le32(0) + Le64(root) + Le64(0) +
             Le64(freelist) + Le64(hwm) + Le64(txid) + Le64(checksum));
}

// flags is 0 for a plain value and 1 for a nested bucket, as in the "reports" element of
// FirstAndSecondInsert.
struct Elem {
  uint32_t flags;
  std::string key, value;
};

// A leaf page (or page image) laid out element array first, then keys and values in order.
std::string Leaf(uint64_t id, const std::vector<Elem>& elems) {
  std::string head = Header(id, 0x02, static_cast<uint16_t>(elems.size()));
  std::string data;
  for (size_t i = 0; i < elems.size(); i++) {
    // Each element's position is counted from the element itself, not from the page start. With
    // one element, elem_at is 16 and key_at is 32, so pos is 16 (the "10 00 00 00" in page 4 of
    // FirstAndSecondInsert).
    size_t elem_at = 16 + 16 * i;
    size_t key_at = 16 + 16 * elems.size() + data.size();
    head += Le32(elems[i].flags) + Le32(static_cast<uint32_t>(key_at - elem_at)) +
            Le32(static_cast<uint32_t>(elems[i].key.size())) + Le32(static_cast<uint32_t>(elems[i].value.size()));
    data += elems[i].key + elems[i].value;
  }
  return head + data;
}

// An inline bucket value is a 16-byte bucket header followed by a leaf image with page id 0. The
// header's first eight bytes are the root page id, and 0 there marks the bucket as inline (see
// ReportsValue's readers).
std::string InlineBucket(const std::vector<Elem>& elems) { return std::string(16, '\0') + Leaf(0, elems); }

// One call is one write transaction, so each call commits once and advances the transaction id. An
// id already present makes the callback return an error rather than overwrite the record.
Error InsertRecord(DB& db, const std::string& id, const std::string& value) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("reports");
    if (b.err) return b.err;
    if (b.value->Get(id)) return Error("Already found in store");
    return b.value->Put(id, value);
  });
}

// Sixteen zero-padded hex digits, so bytewise key order equals numeric order. Each record then
// takes 16 (element) + 16 (key) + 100 (value) = 132 bytes in a leaf.
std::string Id(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return buf;
}

// The higher txid wins; on a tie the ternary picks page 1, which
// EqualTransactionIdsMakePageOneCurrent relies on.
Meta CurrentMeta(const std::string& file) {
  Meta m0 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()));
  Meta m1 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()) + P);
  return m0.txid > m1.txid ? m0 : m1;
}

// The bucket value of "reports" in the top-level leaf (a single leaf in these tests).
std::string ReportsValue(const std::string& file) {
  // Assumes the top-level tree is one leaf; an empty string back means "reports" was not found.
  Meta m = CurrentMeta(file);
  PageView v;
  EXPECT_FALSE(MakeTreeView(reinterpret_cast<const uint8_t*>(file.data()) + m.root * P, P, m.root, &v));
  for (size_t i = 0; i < v.count; i++) {
    Inode in;
    EXPECT_FALSE(ReadElement(v, i, &in));
    if (in.key == "reports") return std::string(in.value);
  }
  return {};
}

// A new file is eight zeroed pages: two metas (txids 0 and 1, root 3, free list 2, high-water mark
// 4, checksum 0), an empty free-list page and an empty leaf.
TEST(FormatTest, NewFileLayout) {
  TempDir dir;
  auto db = DB::Open(dir.Path("new.db"), 0640, TestOptions());
  ASSERT_FALSE(db.err) << db.err.message();
  std::string file = ReadFile(dir.Path("new.db"));
  ASSERT_EQ(file.size(), 32768u);
  EXPECT_EQ(PageOf(file, 0), MetaPage(0, 3, 2, 4, 0, 0));
  EXPECT_EQ(PageOf(file, 1), MetaPage(1, 3, 2, 4, 1, 0));
  EXPECT_EQ(PageOf(file, 2), Pad(Header(2, 0x10, 0)));
  EXPECT_EQ(PageOf(file, 3), Pad(Header(3, 0x02, 0)));
  EXPECT_EQ(file.substr(4 * P), std::string(32768 - 4 * P, '\0'));
  EXPECT_FALSE(db.value->Close());
}

TEST(FormatTest, FirstAndSecondInsert) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  auto db = DB::Open(path, 0640, TestOptions());
  ASSERT_FALSE(db.err);
  std::string record = ExampleRecord();
  ASSERT_EQ(record.size(), 100u);
  ASSERT_FALSE(InsertRecord(*db.value, kExampleId, record));

  std::string file = ReadFile(path);
  // The new top-level leaf. Its one bucket element has value size 0xA4 = 164, which is 16 (bucket
  // header) + 16 (leaf header) + 16 (element) + 16 (key) + 100 (record).
  std::string page4 = Unhex(
                          "04 00 00 00 00 00 00 00 02 00 01 00 00 00 00 00"
                          "01 00 00 00 10 00 00 00 07 00 00 00 A4 00 00 00") +
                      "reports" + std::string(16, '\0') +
                      Unhex(
                          "00 00 00 00 00 00 00 00 02 00 01 00 00 00 00 00"
                          "00 00 00 00 10 00 00 00 10 00 00 00 64 00 00 00") +
                      kExampleId + record;
  EXPECT_EQ(PageOf(file, 4), Pad(page4));
  // The commit frees the old free-list page 2 and the old root 3, and writes them to new page 5.
  EXPECT_EQ(PageOf(file, 5), Pad(Unhex("05 00 00 00 00 00 00 00 10 00 02 00 00 00 00 00") + Le64(2) + Le64(3)));
  // Transaction 2 goes to meta page 0, leaving page 1 as it was; even txids land on page 0 and odd
  // on page 1 throughout these expectations.
  EXPECT_EQ(PageOf(file, 0), MetaPage(0, 4, 5, 6, 2, 0xeef96d7a2c1b336eULL));
  EXPECT_EQ(PageOf(file, 1), MetaPage(1, 3, 2, 4, 1, 0));
  EXPECT_EQ(file.size(), 32768u);

  std::string second = "0123456789abcdef";
  ASSERT_FALSE(InsertRecord(*db.value, second, record));
  file = ReadFile(path);
  Meta m1 = DecodeMeta(reinterpret_cast<const uint8_t*>(file.data()) + P);
  // The checksum is taken from the file's own page, so this line checks the other fields, and the
  // next line checks that a checksum was written at all.
  EXPECT_EQ(PageOf(file, 1), MetaPage(1, 2, 3, 6, 3, MetaChecksum(m1)));
  EXPECT_NE(m1.checksum, 0u);
  std::string bucket = InlineBucket({{0, second, record}, {0, kExampleId, record}});
  // With pages 2 and 3 released, transaction 3 reuses them for the root and the free list. Pages 4
  // and 5 are freed in turn.
  EXPECT_EQ(PageOf(file, 2), Pad(Leaf(2, {{1, "reports", bucket}})));
  EXPECT_EQ(PageOf(file, 3), Pad(Header(3, 0x10, 2) + Le64(4) + Le64(5)));
  ExpectSound(*db.value);
}

TEST(FormatTest, EighthRecordMovesBucketOutOfLineAndBackIn) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  auto db = DB::Open(path, 0640, TestOptions());
  ASSERT_FALSE(db.err);
  std::string record = ExampleRecord();
  for (int i = 0; i < 7; i++) ASSERT_FALSE(InsertRecord(*db.value, Id(i), record));
  std::string value = ReportsValue(ReadFile(path));
  // Seven records make an inline image of 16 + 16 + 7 * 132 = 972 bytes.
  EXPECT_EQ(value.size(), 16u + 16 + 7 * 132) << "seven records stay inline";
  EXPECT_EQ(value.substr(0, 16), std::string(16, '\0'));

  // Eight records make 1088 bytes, and the bucket gets a page of its own. Its value then shrinks
  // to the 16-byte header, which holds the root.
  ASSERT_FALSE(InsertRecord(*db.value, Id(7), record));
  std::string file = ReadFile(path);
  value = ReportsValue(file);
  ASSERT_EQ(value.size(), 16u);
  uint64_t root = Load64(reinterpret_cast<const uint8_t*>(value.data()));
  // Pages 0 and 1 are always meta pages, so a bucket root is 2 or higher.
  ASSERT_GE(root, 2u);
  std::vector<Elem> elems;
  for (int i = 0; i < 8; i++) elems.push_back({0, Id(i), record});
  EXPECT_EQ(PageOf(file, root), Pad(Leaf(root, elems)));
  ExpectSound(*db.value);

  // Deleting one record makes the image fit again: the bucket goes back inline and its page
  // joins the free list.
  ASSERT_FALSE(db.value->Update([](Tx& tx) -> Error { return tx.Bucket("reports")->Delete(Id(3)); }));
  file = ReadFile(path);
  value = ReportsValue(file);
  elems.erase(elems.begin() + 3);
  EXPECT_EQ(value, InlineBucket(elems));
  Meta m = CurrentMeta(file);
  std::vector<uint64_t> free;
  // The page freed by the delete can only be found by reading the current free-list page.
  ASSERT_FALSE(ReadFreelistIds(reinterpret_cast<const uint8_t*>(file.data()) + m.freelist * P, P, m.freelist, &free));
  EXPECT_NE(std::find(free.begin(), free.end(), root), free.end());
  ExpectSound(*db.value);
}

// The 30 records fit one page at 16 + 30 * 132 = 3976 bytes; the 31st would need 4108.
TEST(FormatTest, FullLeafSplitsUnderNewBranchRoot) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  auto db = DB::Open(path, 0640, TestOptions());
  ASSERT_FALSE(db.err);
  std::string record = ExampleRecord();
  // 30 records of 132 bytes: 3976 bytes, one leaf page.
  for (int i = 0; i < 30; i++) ASSERT_FALSE(InsertRecord(*db.value, Id(i), record));
  std::string file = ReadFile(path);
  uint64_t root = Load64(reinterpret_cast<const uint8_t*>(ReportsValue(file).data()));
  std::string page = PageOf(file, root);
  // Header offsets 8 and 10 hold the flags (leaf) and the element count.
  EXPECT_EQ(Load16(reinterpret_cast<const uint8_t*>(page.data()) + 8), 0x02);
  EXPECT_EQ(Load16(reinterpret_cast<const uint8_t*>(page.data()) + 10), 30);

  // The 31st makes 4108 bytes: parts of 15 (1996 bytes) and 16 records under a branch root.
  ASSERT_FALSE(InsertRecord(*db.value, Id(30), record));
  file = ReadFile(path);
  root = Load64(reinterpret_cast<const uint8_t*>(ReportsValue(file).data()));
  PageView branch;
  ASSERT_FALSE(MakeTreeView(reinterpret_cast<const uint8_t*>(file.data()) + root * P, P, root, &branch));
  ASSERT_FALSE(branch.is_leaf());
  ASSERT_EQ(branch.count, 2);
  Inode left, right;
  ASSERT_FALSE(ReadElement(branch, 0, &left));
  ASSERT_FALSE(ReadElement(branch, 1, &right));
  EXPECT_EQ(left.key, Id(0));
  // Each branch key is the first key of its child: Id(0) for the left leaf and Id(15) for the
  // right.
  EXPECT_EQ(right.key, Id(15));
  std::vector<Elem> a, b;
  for (int i = 0; i < 15; i++) a.push_back({0, Id(i), record});
  for (int i = 15; i < 31; i++) b.push_back({0, Id(i), record});
  EXPECT_EQ(PageOf(file, left.pgid), Pad(Leaf(left.pgid, a)));
  EXPECT_EQ(PageOf(file, right.pgid), Pad(Leaf(right.pgid, b)));
  // Branch layout: element array, then the keys.
  std::string expected = Header(root, 0x01, 2) + Le32(32) + Le32(16) + Le64(left.pgid) + Le32(16 + 16) + Le32(16) +
                         Le64(right.pgid) + Id(0) + Id(15);
  EXPECT_EQ(PageOf(file, root), Pad(expected));
  ExpectSound(*db.value);
  EXPECT_EQ(Entries(*db.value, "reports").size(), 31u);
}

// A node that fills exactly 4096 bytes still gets an overflow page; the expected bytes show
// overflow 1 and a zeroed second page.
TEST(FormatTest, NodeOfExactlyOnePageTakesTwo) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  auto db = DB::Open(path, 0640, TestOptions());
  ASSERT_FALSE(db.err);
  // Four elements of 16 + 4 + 1000 bytes: 16 + 4 × 1020 = 4096.
  ASSERT_FALSE(db.value->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (b.err) return b.err;
    for (int i = 0; i < 4; i++)
      if (Error e = b.value->Put("key" + std::to_string(i), std::string(1000, static_cast<char>('a' + i)))) return e;
    return {};
  }));
  std::string file = ReadFile(path);
  Meta m = CurrentMeta(file);
  PageView top;
  ASSERT_FALSE(MakeTreeView(reinterpret_cast<const uint8_t*>(file.data()) + m.root * P, P, m.root, &top));
  Inode in;
  ASSERT_FALSE(ReadElement(top, 0, &in));
  // Element 0 of the top-level leaf is bucket "b", whose value begins with its root page id.
  uint64_t root = Load64(reinterpret_cast<const uint8_t*>(in.value.data()));
  std::vector<Elem> elems;
  for (int i = 0; i < 4; i++) elems.push_back({0, "key" + std::to_string(i), std::string(1000, static_cast<char>('a' + i))});
  std::string leaf = Leaf(root, elems);
  ASSERT_EQ(leaf.size(), 4096u);
  // Offset 12 is the header's overflow field.
  leaf.replace(12, 4, Le32(1));  // overflow 1
  EXPECT_EQ(file.substr(root * P, 2 * P), Pad(leaf, 2 * P));
  ExpectSound(*db.value);
}

// Free ids 7, 9, 10 and 11 hold runs {7} and {9, 10, 11}. Two pages come from the first run long
// enough (9 and 10), which leaves 7 and 11 with no run of two, so the next two-page request
// returns 0.
TEST(FormatTest, FirstFitAllocation) {
  std::string page = Pad(Header(2, 0x10, 4) + Le64(7) + Le64(9) + Le64(10) + Le64(11));
  Freelist f;
  ASSERT_FALSE(f.Read(reinterpret_cast<const uint8_t*>(page.data()), P, 2, 100));
  EXPECT_EQ(f.Allocate(2), 9u);
  EXPECT_EQ(f.ids(), (std::vector<uint64_t>{7, 11}));
  EXPECT_EQ(f.Allocate(2), 0u);
  EXPECT_EQ(f.Allocate(1), 7u);
}

// With 65535 ids the count field holds 0xFFFF, and the real count is stored at offset 16, so the
// ids start at 24 instead of 16.
TEST(FormatTest, FreelistSecondForm) {
  const size_t n = 65535;
  // Room for the header, the count and the ids, rounded to whole pages: 24 + 8 * 65535 = 524304
  // bytes, which 528384 covers.
  std::vector<uint8_t> page((24 + 8 * n) / P * P + P, 0);
  Store16(page.data() + 8, 0x10);
  Store16(page.data() + 10, 0xFFFF);
  Store64(page.data() + 16, n);
  for (size_t i = 0; i < n; i++) Store64(page.data() + 24 + 8 * i, 2 + i);
  Freelist f;
  // A limit of 2 + n makes every id, 2 through n + 1, in range.
  ASSERT_FALSE(f.Read(page.data(), page.size(), 2, 2 + n));
  EXPECT_EQ(f.ids().size(), n);
  EXPECT_EQ(f.Size(), 16 + 8 * n);
  std::vector<uint8_t> out(page.size(), 0);
  f.Write(out.data());
  EXPECT_EQ(Load16(out.data() + 10), 0xFFFF);
  EXPECT_EQ(Load64(out.data() + 16), n);
  EXPECT_EQ(Load64(out.data() + 24), 2u);
  EXPECT_EQ(Load64(out.data() + 24 + 8 * (n - 1)), 1 + n);
  // The comparison starts at offset 8 because Write fills flags, count and ids, and the input left
  // the page id at 0.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.end()), std::vector<uint8_t>(page.begin() + 8, page.end()));

  // One id fewer is the first form.
  Freelist g;
  std::vector<uint8_t> small(page.size(), 0);
  Store16(small.data() + 8, 0x10);
  Store16(small.data() + 10, 65534);
  for (size_t i = 0; i < 65534; i++) Store64(small.data() + 16 + 8 * i, 2 + i);
  ASSERT_FALSE(g.Read(small.data(), small.size(), 2, 2 + n));
  EXPECT_EQ(g.ids().size(), 65534u);
}

TEST(FormatTest, FreelistRejectsBadIds) {
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
  };
  // Each case breaks the rule that ids lie in [2, limit) with no repeats: id 1 is a meta page, 100
  // equals the limit, and 5 appears twice. Read must return an error for each.
  for (const Case& c : std::vector<Case>{{"meta page", {1, 5}}, {"beyond mark", {5, 100}}, {"twice", {5, 5}}}) {
    std::string page = Header(2, 0x10, static_cast<uint16_t>(c.ids.size()));
    for (uint64_t id : c.ids) page += Le64(id);
    page = Pad(page);
    Freelist f;
    EXPECT_TRUE(f.Read(reinterpret_cast<const uint8_t*>(page.data()), P, 2, 100)) << c.name;
  }
}

TEST(FormatTest, MetaValidation) {
  // A checksum of 0 is accepted without checking the fields, so this page and its patched copies
  // pass unless magic or version is wrong.
  std::string good = MetaPage(0, 3, 2, 4, 7, 0);
  Meta m = DecodeMeta(reinterpret_cast<const uint8_t*>(good.data()));
  std::string summed = good;
  summed.replace(72, 8, Le64(MetaChecksum(m)));
  struct Case {
    std::string name;
    std::string page;
    std::string want;
  };
  auto with = [](std::string p, size_t off, const std::string& bytes) {
    p.replace(off, bytes.size(), bytes);
    return p;
  };
  auto resum = [](std::string p) {
    // Recomputes the checksum over bytes 16 to 71, the fields from magic through txid, so only the
    // patched field can fail.
    p.replace(72, 8, Le64(Fnv1a64(reinterpret_cast<const uint8_t*>(p.data()) + 16, 56)));
    return p;
  };
  // Byte 40 lies in the sequence field and byte 71 is the last byte of txid, both under the
  // checksum. The last case is not resummed yet still reports the magic rather than the version.
  std::vector<Case> cases = {
      {"checksum 0 accepted", good, ""},
      {"correct checksum", summed, ""},
      {"changed byte under checksum", with(summed, 40, "\x01"), "checksum error"},
      {"changed last checked byte", with(summed, 71, "\x01"), "checksum error"},
      {"changed byte without checksum", with(good, 40, "\x01"), ""},
      {"version 1", resum(with(good, 20, Le32(1))), "version mismatch"},
      {"wrong magic", resum(with(good, 16, Le32(0xED0CDAEE))), "invalid database"},
      {"wrong magic and version", with(with(good, 16, Le32(1)), 20, Le32(1)), "invalid database"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidateMeta(reinterpret_cast<const uint8_t*>(c.page.data())).message(), c.want) << c.name;
}

TEST(FormatTest, EqualTransactionIdsMakePageOneCurrent) {
  TempDir dir;
  std::string path = dir.Path("s.db");
  {
    auto db = DB::Open(path, 0640, TestOptions());
    ASSERT_FALSE(db.err);
    ASSERT_FALSE(InsertRecord(*db.value, kExampleId, ExampleRecord()));  // transaction 2, page 0
  }
  // Page 1 (the new file's empty tree) gets transaction id 2 as well.
  std::string file = ReadFile(path);
  // Offset 64 of page 1 is its txid. Its checksum is 0, so the patch needs no resum.
  file.replace(P + 64, 8, Le64(2));
  WriteFile(path, file);
  auto db = DB::Open(path, 0640, TestOptions());
  ASSERT_FALSE(db.err) << db.err.message();
  // Page 1 wins the tie, so the store opens on the empty tree: no bucket, yet transaction id 2.
  EXPECT_TRUE(Entries(*db.value, "reports").empty());
  ASSERT_FALSE(db.value->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.ID(), 2u);
    EXPECT_EQ(tx.Bucket("reports"), nullptr);
    return {};
  }));
}

TEST(FormatTest, KeysInBytewiseOrder) {
  TempDir dir;
  auto db = DB::Open(dir.Path("s.db"), 0640, TestOptions());
  ASSERT_FALSE(db.err);
  ASSERT_FALSE(db.value->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    // Keys are built with explicit lengths because a C string "\x00" would be empty. The expected
    // order puts a key before its extensions ("a" before "a\0") and sorts byte 0xff last, as
    // unsigned bytes.
    for (std::string k : {std::string("b"), std::string("ab"), std::string("a"), std::string("\xff", 1), std::string("\x00", 1), std::string("a\x00", 2)})
      if (Error e = b.value->Put(k, "v" + k)) return e;
    return {};
  }));
  std::vector<std::string> keys;
  for (auto& [k, v] : Entries(*db.value, "b")) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("\x00", 1), "a", std::string("a\x00", 2), "ab", "b",
                                            std::string("\xff", 1)}));
}

// The key comparisons of the page search agree with bytewise comparison for keys of every
// length around their eight-byte steps, differing in any one byte (each way) or in length.
TEST(FormatTest, KeyComparisonsAreBytewise) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Lengths sit on both sides of 8, 16 and 24, the steps where KeyLess and KeyEqual switch between
  // whole-word and byte comparison.
  for (size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 40}) {
    std::string k(n, '\0');
    // The bytes start at 0x7e and rise by 13, so they cross 0x80, where a signed comparison would
    // differ from an unsigned one.
    for (size_t i = 0; i < n; i++) k[i] = static_cast<char>(0x7e + i * 13);  // crosses 0x80
    pairs.push_back({k, k});
    pairs.push_back({k, k + '\0'});
    // For n = 1 the prefix is the empty string.
    pairs.push_back({k, k.substr(0, n - 1)});
    for (size_t at = 0; at < n; at++)
      for (int delta : {1, -1, 0x80}) {
        std::string other = k;
        other[at] = static_cast<char>(other[at] + delta);
        pairs.push_back({k, other});
      }
  }
  for (const auto& [a, b] : pairs)
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      const std::string_view vx(x), vy(y);
      EXPECT_EQ(KeyEqual(vx, vy), vx == vy) << x.size() << " and " << y.size() << " bytes";
      EXPECT_EQ(KeyLess(vx, vy), vx < vy) << x.size() << " and " << y.size() << " bytes";
    }
}

TEST(FormatTest, BranchLookupTakesPrecedingChild) {
  // A key between two branch keys belongs to the child of the lesser one.
  TempDir dir;
  auto db = DB::Open(dir.Path("s.db"), 0640, TestOptions());
  ASSERT_FALSE(db.err);
  // Six 1500-byte values cannot fit one 4096-byte page, so the bucket's tree gets a branch root.
  std::string big(1500, 'x');
  ASSERT_FALSE(db.value->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (std::string k : {"a", "a1", "a2", "ab", "ac", "ad"})
      if (Error e = b.value->Put(k, big)) return e;
    return {};
  }));
  // "aa" sorts after "a2" and before "ab", so it belongs in the child that starts at or before
  // "a2".
  ASSERT_FALSE(db.value->Update([&](Tx& tx) -> Error { return tx.Bucket("b")->Put("aa", "small"); }));
  ASSERT_FALSE(db.value->View([&](Tx& tx) -> Error {
    auto v = tx.Bucket("b")->Get("aa");
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(*v, "small");
    }
    // "a0" sorts between "a" and "a1" and was never stored; looking it up must find nothing.
    EXPECT_FALSE(tx.Bucket("b")->Get("a0"));
    return {};
  }));
  ExpectSound(*db.value);
}

}  // namespace
}  // namespace merovane::kvstore
