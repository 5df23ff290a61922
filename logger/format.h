#pragma once
// printf-style formatting of log messages.
//
// Verbs: %s and %v print a value as text, %d an integer, %q a string in double quotes with
// backslash escapes, %% a percent sign. A verb without a value prints %!s(MISSING), values
// left over print %!(EXTRA string=...), a verb that does not suit its value prints
// %!d(string=...), as is usual for printf-style formats in this code base.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace merovane::logger {

// One value of a message's argument list: text, a signed or unsigned integer, or a boolean.
class Arg {
 public:
  enum class Kind { String, Int, Uint, Bool };

  Arg(const char* s) : kind_(Kind::String), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::String), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::String), text_(s) {}
  // An error prints its message; no error prints <nil>.
  Arg(const Error& e) : kind_(Kind::String), text_(e ? e.message() : "<nil>") {}
  Arg(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      int_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      uint_ = static_cast<std::uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t integer() const { return int_; }
  std::uint64_t unsignedInteger() const { return uint_; }

 private:
  Kind kind_ = Kind::String;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
};

// Applies the format to the values.
std::string Format(std::string_view format, std::span<const Arg> args);

// Format with the values given one by one: Sprintf("flag needs an argument: -%s", name).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<Arg, sizeof...(A)> list{Arg(args)...};
  return Format(format, std::span<const Arg>(list.data(), list.size()));
}

}  // namespace merovane::logger
