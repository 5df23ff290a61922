/*
 * Gives the store's tests small helpers: reading and writing whole files as raw bytes, cutting one
 * page out of a file image, turning hex text into bytes, encoding integers little-endian, and
 * fetching the checker's problems and a bucket's entries from a database. ExpectSound and Entries
 * each run one callback through db.View and turn errors into gtest failures rather than returning
 * them. TestOptions shortens the lock timeout to one second.
 */
#include "kvstore/test_util.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace merovane::kvstore::testing {

// A path that cannot be opened yields an empty string rather than an error, since streaming an
// empty buffer inserts no characters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // trunc drops any old contents, so the file holds exactly these bytes; binary keeps them
  // unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string PageOf(const std::string& file, uint64_t n, size_t p) {
  // A file too short to hold all of page n gives an empty string. For example, with p=4096 and n=2
  // the file needs at least 12288 bytes, so a 12000-byte file gives "".
  if (file.size() < (n + 1) * p) return {};
  return file.substr(n * p, p);
}

std::string Unhex(const std::string& hex) {
  std::string out;
  int hi = -1;
  // Characters that are not hex digits are skipped, so spaces may separate pairs. Digits pair up
  // in order, and a trailing odd digit is dropped. For example, "A b" gives the single byte 0xAB.
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

namespace {

// Little-endian bytes, written out byte by byte so that the fixtures do not depend on the
// host's byte order nor on the store's own helpers.
std::string LittleEndian(uint64_t v, size_t n) {
  std::string out;
  // For example, v=0x0102 with n=2 gives the bytes 0x02 then 0x01.
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

std::string Le16(uint16_t v) { return LittleEndian(v, 2); }
std::string Le32(uint32_t v) { return LittleEndian(v, 4); }
std::string Le64(uint64_t v) { return LittleEndian(v, 8); }

std::string ExampleRecord() {
  // The pieces are joined with no separator, and Unhex pairs digits across the whole text. Each
  // piece therefore has to hold an even number of digits for the bytes to line up.
  return Unhex(
      "37 FF 81 03 01 01 06 52 65 70 6F 72 74 01 FF 82 00 01 04"
      "01 02 49 64 01 0C 00 01 04 4E 61 6D 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
      "01 05 51 75 65 72 79 01 0C 00 00 00"
      "2B FF 82 01 10 65 37 31 66 61 32 31 39 30 35 34 31 35 37 34 62"
      "01 03 61 62 63 01 05 74 61 62 6C 65 01 08 53 45 4C 45 43 54 20 31 00");
}

void ExpectSound(DB& db) {
  Error err = db.View([](Tx& tx) -> Error {
    for (const std::string& p : Check(tx)) ADD_FAILURE() << "checker: " << p;
    return {};
  });
  EXPECT_FALSE(err) << err.message();
}

std::vector<std::pair<std::string, std::string>> Entries(DB& db, const std::string& bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  Error err = db.View([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket(bucket);
    // A missing bucket gives an empty vector, not a failure.
    if (!b) return {};
    // Nested buckets arrive here with a null-data value and are kept as empty strings.
    return b->ForEach([&](std::string_view k, std::string_view v) -> Error {
      out.emplace_back(std::string(k), std::string(v));
      return {};
    });
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

Options TestOptions() {
  Options o;
  // One second, so a test blocked on the file lock fails quickly instead of hanging.
  o.lock_timeout = std::chrono::seconds(1);
  return o;
}

}  // namespace merovane::kvstore::testing
