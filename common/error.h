#pragma once
// The error value that operations return beside their result: empty means success,
// otherwise a plain message that callers pass up unchanged, and a kind that callers may act
// on (the message is for people; code branches on the kind, never on the text). An error made
// with a kind is a failure even when its message is empty.

#include <string>
#include <utility>

namespace merovane {

enum class ErrorKind {
  kUnknown,          // no kind given where the error was made
  kNotFound,         // the thing asked for does not exist
  kAlreadyExists,    // the thing to create exists already
  kInvalidArgument,  // the caller's input is not acceptable
  kCorruption,       // a file or stream breaks its format
  kIOError,          // a system call on a file failed
  kBusy,             // another process or thread holds what is needed
  kUnavailable,      // a server cannot be reached or used, or the connection to it broke
  kServerError,      // a server answered the request with an error of its own
  kCancelled,        // the operation was abandoned by its caller, or its owner closed
};

// Neither an Error nor a Result may be dropped unread: a failure that nobody looks at is a
// failure reported as success. Where a caller truly has nothing to do with one, it says so
// with a (void) cast and a reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(!message.empty()), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message)
      : failed_(kind != ErrorKind::kUnknown || !message.empty()), kind_(kind), message_(std::move(message)) {}

  static Error NotFound(std::string m) { return Error(ErrorKind::kNotFound, std::move(m)); }
  static Error AlreadyExists(std::string m) { return Error(ErrorKind::kAlreadyExists, std::move(m)); }
  static Error InvalidArgument(std::string m) { return Error(ErrorKind::kInvalidArgument, std::move(m)); }
  static Error Corruption(std::string m) { return Error(ErrorKind::kCorruption, std::move(m)); }
  static Error IOError(std::string m) { return Error(ErrorKind::kIOError, std::move(m)); }
  static Error Busy(std::string m) { return Error(ErrorKind::kBusy, std::move(m)); }

  // True when this is an error.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // The kind of a failure; kUnknown for success or for a failure made without a kind.
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind k) const { return !ok() && kind_ == k; }

  // Errors are equal when both succeed, or both fail saying the same thing; the kind is not
  // compared, so that a test can write the expected message alone.
  friend bool operator==(const Error& a, const Error& b) {
    return a.ok() == b.ok() && a.message_ == b.message_;
  }

 private:
  // Set once when the error is made: one flag, so that the compiler's flow analysis can follow
  // success and failure through the callers' early returns.
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::string message_;
};

// A value together with the error of the operation that produced it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace merovane
