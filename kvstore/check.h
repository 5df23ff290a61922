#pragma once
// Consistency checker of a store file's snapshot.

#include <string>
#include <vector>

#include "kvstore/db.h"

namespace merovane::kvstore {

// Checks the snapshot that tx sees: every page below the high-water mark is accounted for
// exactly once (meta pages, the free-list page, the free ids, tree pages with their overflow);
// keys are non-empty and strictly ascending and lie within their parent's range; counts, sizes
// and child ids are valid; inline buckets hold plain values only. Returns the problems found,
// at most max_problems of them; empty when the snapshot is sound.
std::vector<std::string> Check(Tx& tx, size_t max_problems = 100);

}  // namespace merovane::kvstore
