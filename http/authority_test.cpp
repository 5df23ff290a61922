// The authority parser on a table of values, read in the two forms its callers use: the Host
// check (a colon without a port allowed, no "~" in names) and the cross-site check of Origin
// against Host ("~" allowed, a colon must have a port).

#include "http/authority.h"

#include <gtest/gtest.h>

#include <string>

namespace merovane::http {
namespace {

constexpr AuthorityForm kHostCheck{.tildeInName = false, .emptyPort = true};
constexpr AuthorityForm kCrossSite{.tildeInName = true, .emptyPort = false};

// "host port" (the port "-" when there is none), or "refused".
std::string describe(std::string_view s, AuthorityForm form) {
  const auto a = ParseAuthority(s, form);
  if (!a) return "refused";
  return std::string(a->host) + " " + (a->port ? std::to_string(*a->port) : "-");
}

TEST(Authority, TableInBothForms) {
  struct Case {
    std::string_view input;
    std::string hostCheck;
    std::string crossSite;
  } cases[] = {
      // Names and IPv4 addresses, case kept.
      {"example.com", "example.com -", "example.com -"},
      {"Reports.Example.ORG:8080", "Reports.Example.ORG 8080", "Reports.Example.ORG 8080"},
      {"127.0.0.1:80", "127.0.0.1 80", "127.0.0.1 80"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example -", "xn--bcher-kva.example -"},
      {"under_score-dash.example", "under_score-dash.example -", "under_score-dash.example -"},
      {"host.", "host. -", "host. -"},  // the trailing dot is the caller's to drop
      {".", ". -", ". -"},
      // Where the forms differ: "~" in a name, and a colon without a port.
      {"a~b.example", "refused", "a~b.example -"},
      {"a~b.example:81", "refused", "a~b.example 81"},
      {"example.com:", "example.com -", "refused"},
      {"[::1]:", "[::1] -", "refused"},
      // IPv6 addresses keep their brackets; only their shape is checked here.
      {"[::1]", "[::1] -", "[::1] -"},
      {"[FE80::1]:443", "[FE80::1] 443", "[FE80::1] 443"},
      {"[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1] 8080", "[::ffff:127.0.0.1] 8080"},
      {"[1.2.3.4]", "[1.2.3.4] -", "[1.2.3.4] -"},
      {"[]", "refused", "refused"},
      {"[]:80", "refused", "refused"},
      {"[::1", "refused", "refused"},
      {"[::1]x", "refused", "refused"},
      {"[::1]]", "refused", "refused"},
      {"[::1]:80:80", "refused", "refused"},
      {"[fe80::1%eth0]", "refused", "refused"},
      {"[zz::1]", "refused", "refused"},
      {"[a~b]", "refused", "refused"},
      // Ports: one to five digits, up to 65535.
      {"host:0", "host 0", "host 0"},
      {"host:00080", "host 80", "host 80"},
      {"host:65535", "host 65535", "host 65535"},
      {"host:65536", "refused", "refused"},
      {"host:099999", "refused", "refused"},
      {"host:+80", "refused", "refused"},
      {"host:8a", "refused", "refused"},
      {"host: 80", "refused", "refused"},
      {"host:1:2", "refused", "refused"},
      // Nothing but an authority.
      {"", "refused", "refused"},
      {":80", "refused", "refused"},
      {":", "refused", "refused"},
      {" example.com", "refused", "refused"},
      {"exa mple.com", "refused", "refused"},
      {"user@example.com", "refused", "refused"},
      {"example.com/path", "refused", "refused"},
      {"example.com?q", "refused", "refused"},
      {"ex]ample", "refused", "refused"},
      {"exämple", "refused", "refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.input, kHostCheck), c.hostCheck) << "Host check: \"" << c.input << '"';
    EXPECT_EQ(describe(c.input, kCrossSite), c.crossSite) << "cross-site: \"" << c.input << '"';
  }
}

TEST(Authority, DefaultFormIsTheStricter) {
  EXPECT_FALSE(ParseAuthority("a~b"));
  EXPECT_FALSE(ParseAuthority("host:"));
  ASSERT_TRUE(ParseAuthority("host:1"));
  EXPECT_EQ(ParseAuthority("host:1")->port, 1u);
}

}  // namespace
}  // namespace merovane::http
