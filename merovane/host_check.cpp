#include "merovane/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <utility>

#include "common/ascii.h"
#include "http/authority.h"
#include "logger/global.h"
#include "merovane/cross_site.h"
#include "merovane/misc.h"

namespace merovane {
namespace {

using ascii::EqualsIgnoreCase;
using ascii::IsAlpha;
using ascii::IsDigit;

// Letters, digits, "-", "_" and ".": what a host name in a Host header or an entry of the
// allowed list may hold. Browsers send international names in their ASCII (xn--) form.
bool isNameChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.'; }

bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// Four decimal numbers from 0 to 255 separated by dots. Browsers write every IPv4 address in
// this form before they send it (127.1 goes out as 127.0.0.1), and a name whose last label is
// a number is never looked up in DNS, so this form cannot carry a rebound name.
bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < s.size() && IsDigit(s[i]) && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// The text between the brackets of an IPv6 literal.
bool isIPv6(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, buf, &addr) == 1;
}

// The host part of a Host value: the name without its port and one trailing dot, or the
// address inside the brackets of an IPv6 literal.
struct HostPart {
  std::string_view name;
  bool literal = false;
  bool ok = false;
};

HostPart hostPart(std::string_view value) {
  HostPart h;
  // A URL's rule for the port ("host:" has none) but not for the name: "~" is refused, as it
  // is in the allowed list.
  const auto authority =
      http::ParseAuthority(ascii::TrimOws(value), {.tildeInName = false, .emptyPort = true});
  if (!authority) return h;
  std::string_view name = authority->host;
  if (name.front() == '[') {
    h.name = name.substr(1, name.size() - 2);
    h.literal = h.ok = isIPv6(h.name);
    return h;
  }
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return h;
  h.name = name;
  h.literal = isIPv4(name);
  h.ok = true;
  return h;
}

// Whether name is domain or a name below it ("a.corp.example" for "corp.example"), in any case.
bool atOrBelow(std::string_view name, std::string_view domain) {
  if (EqualsIgnoreCase(name, domain)) return true;
  return name.size() > domain.size() + 1 && name[name.size() - domain.size() - 1] == '.' &&
         EqualsIgnoreCase(name.substr(name.size() - domain.size()), domain);
}

// A name as it is kept for comparing: lower case, without one trailing dot.
std::string normalName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ascii::Lower(s);
}

}  // namespace

HostPolicy::HostPolicy(std::string_view listen, std::string_view machineName,
                       const std::vector<std::string>& allowed) {
  // The host of "host:port"; an IP address there is allowed anyway, as every literal is.
  const std::size_t colon = listen.rfind(':');
  const std::string_view listenHost = listen.substr(0, colon == std::string_view::npos ? 0 : colon);
  for (std::string_view name : {listenHost, machineName}) {
    const std::string n = normalName(name);
    if (isName(n) && !isIPv4(n)) names_.push_back(n);
  }
  for (const std::string& entry : allowed) {
    if (entry == "*") {
      any_ = true;
    } else if (!entry.empty() && entry.front() == '.') {
      domains_.push_back(normalName(entry.substr(1)));
    } else {
      names_.push_back(normalName(entry));
    }
  }
}

bool HostPolicy::Allows(std::string_view host) const {
  if (any_) return true;
  const HostPart h = hostPart(host);
  if (!h.ok) return false;
  if (h.literal || atOrBelow(h.name, "localhost")) return true;
  for (const std::string& n : names_) {
    if (EqualsIgnoreCase(h.name, n)) return true;
  }
  for (const std::string& d : domains_) {
    if (atOrBelow(h.name, d)) return true;
  }
  return false;
}

Result<std::vector<std::string>> parseAllowedHosts(std::string_view list) {
  Result<std::vector<std::string>> out;
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = ascii::TrimOws(list.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    std::string_view name = entry;
    if (name != "*") {
      if (name.front() == '.') name.remove_prefix(1);
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      const bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']' &&
                             isIPv6(name.substr(1, name.size() - 2));
      if (!bracketed && (!isName(name) || name.front() == '.')) {
        out.err = Error::InvalidArgument(loggedValue(entry) +
                                         " is not a host name, a .domain or *");
        out.value.clear();
        return out;
      }
    }
    std::string kept = ascii::Lower(entry);
    if (kept.size() > 1 && kept.back() == '.') kept.pop_back();
    out.value.push_back(std::move(kept));
  }
  return out;
}

std::string machineHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::function<bool(http::ResponseWriter&, http::Request&)> admitKnownHosts(
    HostPolicy policy, std::shared_ptr<const Template> tplError) {
  return [policy = std::move(policy), tplError = std::move(tplError)](http::ResponseWriter& w,
                                                                      http::Request& r) {
    // The Host fields, looked up without copies: this runs on every request.
    const std::string* host = nullptr;
    std::size_t hosts = 0;
    for (const auto& [name, value] : r.Headers.Fields()) {
      if (EqualsIgnoreCase(name, "Host")) {
        host = &value;
        ++hosts;
      }
    }
    if (hosts == 0 || (hosts == 1 && policy.Allows(*host))) return true;
    logger::Log->Err("refuseForeignHost(): Host not allowed: %s %s for Host %s", r.Method,
                     loggedValue(r.Target), loggedValue(*host));
    renderError(*tplError, rest::Context{w, r}, 403, kHostRefusedMessage);
    return false;
  };
}

}  // namespace merovane
