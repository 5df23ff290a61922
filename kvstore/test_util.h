#pragma once
// Helpers for the store's tests: temporary folders, file bytes, the example record.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "kvstore/check.h"
#include "kvstore/db.h"

namespace merovane::kvstore::testing {

// The shared temporary folder. Path(name) is file(name) under the name this folder's tests
// already call.
class TempDir : public merovane::testing::TempDir {
 public:
  std::string Path(const std::string& name) const { return file(name); }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Bytes of page n (page size p) of a file's contents.
std::string PageOf(const std::string& file, uint64_t n, size_t p = 4096);
// Hex digits (spaces allowed) to bytes.
std::string Unhex(const std::string& hex);
std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
std::string Le64(uint64_t v);

// The stored record of the example report "abc" (100 bytes) and its identifier.
std::string ExampleRecord();
inline constexpr const char* kExampleId = "e71fa2190541574b";

// Runs the checker on the last commit; every problem becomes a test failure.
void ExpectSound(DB& db);
// Every entry of a bucket, in walk order.
std::vector<std::pair<std::string, std::string>> Entries(DB& db, const std::string& bucket);

Options TestOptions();

}  // namespace merovane::kvstore::testing
