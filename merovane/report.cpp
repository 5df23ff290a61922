/*
 * Defines the report record's validation, identifier and store calls, plus lookup and listing.
 * Identifier hashes Name into Id. Insert, Update and Delete hand this record to the store method
 * of the same name. GetAllReports loads every stored record and lower-cases each name once with
 * lowerName. It then heap-sorts report pointers and their keys together through _reportSort and
 * moves the records out in that order.
 */
#include "merovane/report.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "common/ascii.h"

namespace merovane {

namespace {

// Lower-cases UTF-8 text by the Unicode simple case mapping. Bytes that are not valid UTF-8
// are kept as they are.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An undecodable byte is copied alone and scanning resumes at the next byte, so a lone 0xC3 or
    // 0xFF stays in the key as it is.
    if (n <= 0 || cp < 0) {
      out.push_back(static_cast<char>(*p));
      p++;
      left--;
      continue;
    }
    // Four bytes hold any encoded code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// The report list in its sorted order: by lower-cased name, compared byte by byte.
struct _reportSort {
  std::vector<Report*> items;
  std::vector<std::string> keys;  // lower-cased names, beside items

  size_t Len() const { return items.size(); }
  // Keys are compared as bytes, so lower-cased non-ASCII letters sort after every ASCII letter,
  // ordered by their UTF-8 encoding.
  bool Less(size_t i, size_t j) const { return keys[i] < keys[j]; }
  void Swap(size_t i, size_t j) {
    // Items and keys swap together so each key stays beside its report.
    std::swap(items[i], items[j]);
    std::swap(keys[i], keys[j]);
  }
};

// Sorts s in place through its Len, Less and Swap (heap sort: in place, not stable).
void sortReports(_reportSort& s) {
  const size_t n = s.Len();
  // Moves the entry at root down past its larger child until no child is greater, keeping [0, end)
  // a max-heap.
  auto siftDown = [&s](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && s.Less(child, child + 1)) child++;
      if (!s.Less(root, child)) return;
      s.Swap(root, child);
      root = child;
    }
  };
  // Builds the heap from the last parent down to index 0; counting i from n / 2 and using i - 1
  // keeps the unsigned index from wrapping. With 0 or 1 items neither loop runs.
  for (size_t i = n / 2; i > 0; i--) siftDown(i - 1, n);
  // Each pass swaps the largest key to end - 1 and repairs the heap over the rest, giving
  // ascending order; equal keys can end up in either order.
  for (size_t end = n; end > 1; end--) {
    s.Swap(0, end - 1);
    siftDown(0, end - 1);
  }
}

}  // namespace

const std::map<std::string, bool>& reportTypes() {
  static const std::map<std::string, bool> types = {
      {"table", true},
      {"progress", true},
      {"ratio", true},
  };
  return types;
}

Error Report::Validate() const {
  if (Name.empty()) return Error::InvalidArgument("'name' is empty");
  const auto& types = reportTypes();
  auto it = types.find(Type);
  // The lookup is exact, so case, spaces or trailing bytes make a type unknown; an entry mapped to
  // false would be rejected too.
  if (it == types.end() || !it->second) return Error::InvalidArgument("'type' is not valid");
  return Error();
}

std::string Report::Identifier() {
  // FNV-1a 64: start from the offset basis, then per byte XOR and multiply by the prime, wrapping
  // modulo 2^64.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : Name) {
    h ^= b;
    h *= 1099511628211ull;
  }
  char buf[16];
  int n = 0;
  // Digits come out least significant first and are reversed. The do-while still writes one digit
  // for a zero hash, and 16 fit any 64-bit value. No leading zeros are written, so "a1" gives 15
  // digits.
  do {
    buf[n++] = ascii::kLowerHex[h & 15];
    h >>= 4;
  } while (h != 0);
  Id.assign(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
  return Id;
}

std::string Report::Bucket() const { return "reports"; }

Error Report::Insert(store::Store& s) { return s.Insert(*this); }
Error Report::Update(store::Store& s) { return s.Update(*this); }
Error Report::Delete(store::Store& s) { return s.Delete(*this); }

valuecodec::Record Report::Fields() {
  return valuecodec::Record{"Report", {{"Id", &Id}, {"Name", &Name}, {"Type", &Type}, {"Query", &Query}}};
}

std::unique_ptr<store::Model> Report::NewEmpty() const { return std::make_unique<Report>(); }

Result<std::optional<Report>> GetReportById(const store::Store& s, const std::string& id) {
  Result<std::optional<Report>> result;
  Report r;
  Result<bool> found = s.Get(id, r);
  // A store error is passed on with no value; a clean miss leaves the optional empty.
  if (found.err) {
    result.err = found.err;
    return result;
  }
  if (found.value) result.value = std::move(r);
  return result;
}

Result<std::vector<Report>> GetAllReports(const store::Store& s) {
  Result<std::vector<Report>> result;
  auto all = s.GetAll(Report());
  if (all.err) {
    result.err = all.err;
    return result;
  }
  std::vector<Report> loaded;
  loaded.reserve(all.value.size());
  // loaded is filled completely before any pointer is taken and never grows afterwards, so the
  // pointers in sorter stay valid.
  for (auto& m : all.value) loaded.push_back(std::move(static_cast<Report&>(*m)));

  _reportSort sorter;
  sorter.items.reserve(loaded.size());
  sorter.keys.reserve(loaded.size());
  for (Report& r : loaded) {
    sorter.items.push_back(&r);
    sorter.keys.push_back(lowerName(r.Name));
  }
  sortReports(sorter);

  result.value.reserve(loaded.size());
  // Every pointer is distinct, so each record is moved out exactly once.
  for (Report* r : sorter.items) result.value.push_back(std::move(*r));
  return result;
}

std::string reportTypeToClass(std::string_view repType) {
  if (repType == "ratio") return "fa-pie-chart";
  if (repType == "table") return "fa-table";
  if (repType == "progress") return "fa-line-chart";
  return "fa-question";
}

}  // namespace merovane
