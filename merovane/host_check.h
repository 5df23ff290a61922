#pragma once
// Refusal of requests for host names that the service does not answer to. Loopback alone does
// not keep other web sites out: a page on attacker.example can point its own name at
// 127.0.0.1 (DNS rebinding) and then read and post to the service as if it were that site,
// same-origin in the browser's eyes. The name that the browser asked for still arrives in the
// Host header, and a rebound name is never one of the service's own, so every request's Host
// is checked before routing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/request.h"
#include "merovane/template.h"

namespace merovane {

// The host names the service answers to. Built once at start; afterwards only read, so any
// number of threads may call Allows at once.
class HostPolicy {
 public:
  // listen: the --listen address ("host:port"), whose host counts when it is a name;
  // machineName: the machine's own host name (may be empty); allowed: the entries of
  // --allowed-hosts as parseAllowedHosts returns them.
  HostPolicy(std::string_view listen, std::string_view machineName,
             const std::vector<std::string>& allowed);

  // Whether a request whose Host header holds `host` is served. The host part (the value
  // without its port, in any case, with one trailing dot dropped) must be:
  // - an IPv4 literal or a bracketed IPv6 literal (a rebound name is never a literal);
  // - "localhost" or a name ending in ".localhost";
  // - the host of the listen address, or the machine's name;
  // - a name of the allowed list, or a name at or below one of its ".domain" entries.
  // With "*" in the allowed list every value passes. A value that is not a host with an
  // optional port (empty, garbage, a bad port, a bad IPv6 literal) is refused.
  bool Allows(std::string_view host) const;

 private:
  bool any_ = false;
  std::vector<std::string> names_;    // lower case, without a trailing dot
  std::vector<std::string> domains_;  // "corp.example" for ".corp.example"
};

// Splits the value of --allowed-hosts at commas into its entries, each trimmed of spaces and
// tabs, lower-cased and without a trailing dot; empty entries are skipped. An entry is a host
// name ("reports.example.org"), a domain with its leading dot (".corp.example") or "*". Fails
// with a message that quotes the first entry of another form (a port, a path, "*.x").
Result<std::vector<std::string>> parseAllowedHosts(std::string_view list);

// The machine's own host name as gethostname gives it; empty when that fails.
std::string machineHostName();

// The message of the error page that a refused request gets.
inline constexpr std::string_view kHostRefusedMessage =
    "Host not allowed: start the service with --allowed-hosts";

// The hook for http::ServerOptions::admit. A request with one Host header that the policy
// allows, or without any (HTTP/1.0), goes on. Any other is answered with status 403 and the
// error page tplError showing kHostRefusedMessage, and one line is logged at error level:
//   refuseForeignHost(): Host not allowed: GET "<target>" for Host "<host>"
// (the values quoted and cut as loggedValue does).
std::function<bool(http::ResponseWriter&, http::Request&)> admitKnownHosts(
    HostPolicy policy, std::shared_ptr<const Template> tplError);

}  // namespace merovane
