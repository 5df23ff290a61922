#pragma once
// The byte layout of a store file, in one place: page kinds and limits, the offsets of the
// fields of page headers, meta pages, tree elements, bucket headers and free-list pages, and
// the little-endian loads and stores that read and write them.
//
// A file is a sequence of pages of one size (a power of two, 1024..65536). Pages 0 and 1 are
// the two meta pages; every other page is a branch, leaf or free-list page, possibly followed
// by overflow pages that continue it. Every number in the file is little-endian.

#include <cstddef>
#include <cstdint>

namespace merovane::kvstore {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

// Page kinds (the flags field of a page header).
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
// Flag of a leaf element whose value is a nested bucket.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr uint64_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElements = 65534;
// A free-list page's count field holding this value: the real count is in the first id slot.
inline constexpr uint16_t kFreelistOverflowCount = 0xFFFF;
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr size_t kMaxTreeDepth = 64;

namespace layout {

// Page header, at the start of every page.
inline constexpr size_t kPageId = 0;        // u64: the page's own id
inline constexpr size_t kPageFlags = 8;     // u16: page kind
inline constexpr size_t kPageCount = 10;    // u16: number of elements or free ids
inline constexpr size_t kPageOverflow = 12;  // u32: number of overflow pages that follow

// Meta page fields, after the page header. The checksum covers [kMetaMagic, kMetaChecksum).
inline constexpr size_t kMetaMagic = 16;     // u32
inline constexpr size_t kMetaVersion = 20;   // u32
inline constexpr size_t kMetaPageSize = 24;  // u32
inline constexpr size_t kMetaFlags = 28;     // u32
inline constexpr size_t kMetaRoot = 32;      // u64: root page of the top-level tree
inline constexpr size_t kMetaSequence = 40;  // u64
inline constexpr size_t kMetaFreelist = 48;  // u64: free-list page
inline constexpr size_t kMetaPgid = 56;      // u64: high-water mark
inline constexpr size_t kMetaTxid = 64;      // u64
inline constexpr size_t kMetaChecksum = 72;  // u64
inline constexpr size_t kMetaEnd = 80;       // first byte after the meta fields

// Elements of a leaf page, kElementSize bytes each after the page header. The position is the
// distance from the element's own start to its key; the value follows the key.
inline constexpr size_t kLeafElementFlags = 0;      // u32
inline constexpr size_t kLeafElementPos = 4;        // u32
inline constexpr size_t kLeafElementKeySize = 8;    // u32
inline constexpr size_t kLeafElementValueSize = 12;  // u32
// Elements of a branch page: the key is the first key of the child page.
inline constexpr size_t kBranchElementPos = 0;      // u32
inline constexpr size_t kBranchElementKeySize = 4;  // u32
inline constexpr size_t kBranchElementPgid = 8;     // u64: child page

// Bucket header, at the start of a nested bucket's value. A bucket with root 0 is inline: its
// leaf page image follows the header.
inline constexpr size_t kBucketRoot = 0;      // u64
inline constexpr size_t kBucketSequence = 8;  // u64

// Free-list page: the ids follow the page header, u64 each. In the overflow form (count
// field kFreelistOverflowCount) the first u64 there holds the count and the ids follow it.
inline constexpr size_t kFreelistIds = kPageHeaderSize;

}  // namespace layout

// Little-endian loads and stores of fixed-width fields, whatever the host's byte order. Built
// from single bytes; compilers turn each into one load or store on little-endian hosts.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32; }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace merovane::kvstore
