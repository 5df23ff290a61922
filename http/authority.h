#pragma once
// The authority part of a URL or of a Host header: "host", "host:port", "[v6]" or
// "[v6]:port", as browsers write it. One parser for every check that judges or compares the
// host a request names; the points where such checks differ are options of the form.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace merovane::http {

// The points where the accepted forms differ.
struct AuthorityForm {
  // "~" may appear in a host name, as it may in a URL's host (it is unreserved there).
  bool tildeInName = false;
  // "host:" (a colon without digits) reads as "host" without a port, as a URL allows.
  bool emptyPort = false;
};

struct Authority {
  // The host as written (case kept): a name or IPv4 address, or an IPv6 address with its
  // brackets.
  std::string_view host;
  // The port, from 0 to 65535; none when the authority has no port (or, where the form
  // allows it, an empty one).
  std::optional<std::uint32_t> port;
};

// The parts of s, which must be an authority and nothing else (no spaces, no user, no path):
// - a host name of letters, digits, "-", "." and "_" (and "~" where the form allows), not
//   empty; a trailing dot stays part of it;
// - or "[", hex digits, ":" and "." (at least one of them), "]": the shape of an IPv6 address,
//   whose value is left to the caller to check;
// - then nothing, or ":" and one to five digits with a value up to 65535 (or no digits, where
//   the form allows).
// Nothing for anything else.
std::optional<Authority> ParseAuthority(std::string_view s, AuthorityForm form = {});

}  // namespace merovane::http
