/*
 * Parses a URL or Host authority in one pass: either a bracketed IPv6 shape or a host name, then
 * an optional port. The returned host is a view into `s`, so the result is only valid while the
 * caller's text lives.
 */
#include "http/authority.h"

#include "common/ascii.h"

namespace merovane::http {

std::optional<Authority> ParseAuthority(std::string_view s, AuthorityForm form) {
  Authority a;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    // A `close` of 1 is "[]", with nothing between the brackets.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : s.substr(1, close - 1)) {
      if (!ascii::IsHexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    a.host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const std::size_t colon = s.find(':');
    a.host = s.substr(0, colon);
    if (colon != std::string_view::npos) rest = s.substr(colon);
    if (a.host.empty()) return std::nullopt;
    for (char c : a.host) {
      const bool nameChar = ascii::IsAlpha(c) || ascii::IsDigit(c) || c == '-' || c == '.' ||
                            c == '_' || (form.tildeInName && c == '~');
      if (!nameChar) return std::nullopt;
    }
  }
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    // Five digits at most keep the accumulated port far below the uint32 range (99999 at most).
    // "host:00080" gives 80, and "host:65536" passes this length check but is refused below.
    if (rest.front() != ':' || digits.size() > 5) return std::nullopt;
    if (digits.empty()) {
      if (!form.emptyPort) return std::nullopt;
      return a;
    }
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!ascii::IsDigit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    a.port = port;
  }
  return a;
}

}  // namespace merovane::http
