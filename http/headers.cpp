/*
 * Header fields kept as a vector of name/value pairs in the order they were added; each lookup
 * scans the whole list, comparing names without regard to ASCII case. Names keep the case they
 * were written in, and duplicate names stay until Set or Del removes them.
 */
#include "http/headers.h"

#include <algorithm>

#include "common/ascii.h"

namespace merovane::http {

// The first match in list order wins.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (ascii::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (ascii::EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return ascii::EqualsIgnoreCase(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every field of that name, in any case, is removed first, so the new field goes to the end of
  // the list rather than to the old position.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for the usual number of fields at once, instead of growing one field at a time.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return ascii::EqualsIgnoreCase(f.first, name); });
}

}  // namespace merovane::http
