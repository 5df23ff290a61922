#pragma once
// Refusal of cross-site form posts. The service has no authentication, so any page a user
// visits could post a hidden form to it and change or delete reports. Browsers say where a
// request comes from: Sec-Fetch-Site in current ones, Origin in older ones. A POST that comes
// from another origin is refused; requests that carry neither header (scripts, curl, old
// browsers) pass as before.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "merovane/template.h"

namespace merovane {

// Why the request is refused as cross-site, or nothing when it may pass. Only POST requests
// are judged:
// - with Sec-Fetch-Site, it must be "same-origin" or "none" (trimmed, in any case);
// - without it, an Origin header must name the host and port of the Host header: host names
//   compare in any case, a missing port is the scheme's default (http 80, https 443) on both
//   sides, and the Host's default follows the Origin's scheme, so that a proxy terminating
//   TLS in front of the service passes. "null", a malformed Origin, an Origin that is not
//   http or https, and an Origin without a Host are refused;
// - with neither header the request passes.
// The reason quotes the header values it names, cut to kLoggedValueBytes (see loggedValue).
std::optional<std::string> crossSiteReason(const http::Request& r);

// The longest part of an outside value that goes into a log line.
inline constexpr std::size_t kLoggedValueBytes = 200;

// An outside value as it goes into a log line: its first kLoggedValueBytes bytes in double
// quotes with backslash escapes (the %q form), followed by "..." when it was longer.
std::string loggedValue(std::string_view value);

// A handler that answers what crossSiteReason refuses with status 403 and the error page
// tplError showing "Cross-site request refused", logging one line at error level:
//   refuseCrossSite(): Cross-site request refused: POST "<target>" from "<origin>" (<reason>)
// ("from no Origin" when there is none); everything else goes to next.
http::Handler refuseCrossSite(http::Handler next, std::shared_ptr<const Template> tplError);

}  // namespace merovane
