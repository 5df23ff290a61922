#pragma once
// A consistent copy of a store file that another process has open and keeps committing to.
//
// CopyLastCommit takes no lock and never waits for the owner of the file: it reads the file
// beside the running service, which goes on saving. The copy holds exactly the last commit
// that was current when the copy was made, and is itself a valid store file.
//
// Why the copy is consistent: a commit never overwrites a page of the tree it replaces; it
// writes new pages, syncs, and only then writes its meta page (the commit point). The pages of
// commit t are given up by commit t + 1 (onto its pending list), can be released into the free
// list no earlier than when commit t + 2 begins, and are only written by t + 2 or later, which
// begins after the meta page of t + 1 has been written. A process that reopens the file after
// a crash reuses only pages that the free list of the current commit names, which again are
// not pages of that commit. So while neither meta page changes, no page of the commit that one
// of them names can change either. The copy reads both meta pages, then every page below that
// commit's high-water mark, then both meta pages again: when they are byte for byte what they
// were, no commit landed in between and every page read belongs to the commit. Otherwise it
// starts over. A meta page read while being written fails its checksum or differs from the
// second reading, and also makes it start over.
//
// Thread-safety: a free function with no shared state; the file descriptors are the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace merovane::kvstore {

struct SnapshotOptions {
  // How long to keep starting over while commits land during the copy; then kBusy.
  std::chrono::milliseconds give_up_after{std::chrono::seconds(10)};
  // How long the file's meta pages may stay invalid (as while one is being written) before
  // the file counts as damaged.
  std::chrono::milliseconds damaged_after{std::chrono::seconds(1)};
  // Test hook: runs in each attempt after the pages are copied, before the meta pages are
  // read again.
  std::function<void()> test_after_pages_copied;
};

struct SnapshotInfo {
  uint64_t txid = 0;       // the commit copied
  uint32_t page_size = 0;
  uint64_t pages = 0;      // pages copied (the commit's high-water mark)
  uint64_t length = 0;     // length of the copy in bytes
  unsigned attempts = 0;   // 1 when no commit landed during the copy
};

// Copies the last commit of the store file at path into out_fd, an empty file open for
// writing, at the same offsets; the copy gets the source's length (at least its high-water
// mark). Does not sync out_fd. Errors: kIOError when a file cannot be opened, read or
// written; kCorruption when the file is too short or its meta pages stay invalid; kBusy when
// commits kept landing for give_up_after.
Result<SnapshotInfo> CopyLastCommit(const std::string& path, int out_fd, const SnapshotOptions& options = {});

}  // namespace merovane::kvstore
