#pragma once
// Helpers shared between the store's source files about transactions.

#include "kvstore/internal.h"

namespace merovane::kvstore {

Error WriteAll(DB::State& s, const uint8_t* buf, size_t n, uint64_t offset);
Error SyncData(DB::State& s);
Error Remap(DB::State& s, uint64_t min_size, Tx* tx);

}  // namespace merovane::kvstore
