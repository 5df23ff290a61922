#pragma once
// Header fields of a request or a response: an ordered list of name/value pairs whose names
// compare without regard to case.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merovane::http {

class Headers {
 public:
  // The first value of the field `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of the field `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field and keeps the list's room for the next ones.
  void Clear() { fields_.clear(); }
  // How many fields the list has room for without growing.
  std::size_t Capacity() const { return fields_.capacity(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace merovane::http
