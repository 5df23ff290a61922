#include "merovane/cross_site.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "common/ascii.h"
#include "http/authority.h"
#include "logger/global.h"
#include "merovane/misc.h"
#include "text/quote.h"

namespace merovane {
namespace {

using ascii::IsAlpha;
using ascii::IsDigit;

// Origins and Host values are compared as browsers write them: "~" may appear in a name, and
// a colon must be followed by a port.
constexpr http::AuthorityForm kAuthorityForm{.tildeInName = true, .emptyPort = false};

// Origin "scheme://authority", as browsers send it: no path, no user, no trailing slash.
struct Origin {
  std::string_view scheme;
  http::Authority authority;
};

std::optional<Origin> parseOrigin(std::string_view s) {
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !IsAlpha(s.front())) return std::nullopt;
  Origin o;
  o.scheme = s.substr(0, sep);
  for (char c : o.scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto authority = http::ParseAuthority(s.substr(sep + 3), kAuthorityForm);
  if (!authority) return std::nullopt;
  o.authority = *authority;
  return o;
}

std::optional<std::string> originReason(const http::Request& r) {
  const std::vector<std::string> origins = r.Headers.Values("Origin");
  if (origins.size() > 1) return "more than one Origin";
  const std::string_view value = ascii::TrimOws(origins.front());
  if (ascii::EqualsIgnoreCase(value, "null")) return "Origin is null";
  const auto origin = parseOrigin(value);
  if (!origin) return "malformed Origin";

  std::uint32_t defaultPort = 0;
  if (ascii::EqualsIgnoreCase(origin->scheme, "http")) {
    defaultPort = 80;
  } else if (ascii::EqualsIgnoreCase(origin->scheme, "https")) {
    defaultPort = 443;
  } else {
    return "Origin is neither http nor https";
  }

  const std::vector<std::string> hosts = r.Headers.Values("Host");
  if (hosts.empty() || ascii::TrimOws(hosts.front()).empty()) return "no Host";
  if (hosts.size() > 1) return "more than one Host";
  const auto host = http::ParseAuthority(ascii::TrimOws(hosts.front()), kAuthorityForm);
  if (!host) return "malformed Host " + loggedValue(hosts.front());

  // A Host without a port is taken to be reached the way the Origin says: behind a proxy
  // that terminates TLS, "Host: example.com" goes with "Origin: https://example.com".
  if (!ascii::EqualsIgnoreCase(origin->authority.host, host->host) ||
      origin->authority.port.value_or(defaultPort) != host->port.value_or(defaultPort)) {
    return "Origin does not match Host " + loggedValue(hosts.front());
  }
  return std::nullopt;
}

boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

std::string loggedValue(std::string_view value) {
  if (value.size() <= kLoggedValueBytes) return text::quote(value);
  return text::quote(value.substr(0, kLoggedValueBytes)) + "...";
}

std::optional<std::string> crossSiteReason(const http::Request& r) {
  if (r.Method != "POST") return std::nullopt;
  // Sec-Fetch-Site is set by the browser alone, so it decides when it is there.
  if (r.Headers.Has("Sec-Fetch-Site")) {
    for (const std::string& value : r.Headers.Values("Sec-Fetch-Site")) {
      const std::string_view site = ascii::TrimOws(value);
      if (!ascii::EqualsIgnoreCase(site, "same-origin") && !ascii::EqualsIgnoreCase(site, "none")) {
        return "Sec-Fetch-Site " + loggedValue(value);
      }
    }
    return std::nullopt;
  }
  if (r.Headers.Has("Origin")) return originReason(r);
  return std::nullopt;
}

http::Handler refuseCrossSite(http::Handler next, std::shared_ptr<const Template> tplError) {
  return [next = std::move(next), tplError = std::move(tplError)](http::ResponseWriter& w,
                                                                   http::Request& r) {
    if (const auto reason = crossSiteReason(r)) {
      const std::string from =
          r.Headers.Has("Origin") ? loggedValue(r.Headers.Get("Origin")) : "no Origin";
      logger::Log->Err("refuseCrossSite(): Cross-site request refused: %s %s from %s (%s)",
                       r.Method, loggedValue(r.Target), from, *reason);
      renderError(*tplError, rest::Context{w, r}, 403, "Cross-site request refused");
      return answered();
    }
    return next(w, r);
  };
}

}  // namespace merovane
