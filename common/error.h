#pragma once
// The error value that operations return beside their result: empty means success,
// otherwise a plain message that callers pass up unchanged.

#include <string>
#include <utility>

namespace merovane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // True when this is an error.
  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// A value together with the error of the operation that produced it.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace merovane
