#pragma once
// The response headers by which the service's answers defend themselves in the browser.
//
// Every answer, whatever its path or status, says that its content type is final (no
// sniffing: a report's text is never taken for a script or a style sheet) and that pages of
// other sites may not load it (Cross-Origin-Resource-Policy).
//
// Every HTML page also carries a Content-Security-Policy: scripts only from the service itself
// and the exact content-delivery files that the pages load, inline scripts only with the
// page's nonce (never 'unsafe-inline', never 'unsafe-eval'), styles and fonts only from the
// service and the content-delivery files, no plugins, no <base>, forms posted only to the
// service, and no framing by any page (frame-ancestors, with X-Frame-Options for older
// browsers), which stops clickjacking of the edit form. Referrer-Policy same-origin keeps the
// page's address (and so report identifiers and the internal host name) away from the
// content-delivery network while same-origin form posts still carry their Origin, which the
// cross-site guard reads. Cross-Origin-Opener-Policy cuts the link to a cross-origin opener.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"

namespace merovane {

// The fields for http::ServerOptions::everyAnswer: X-Content-Type-Options nosniff and
// Cross-Origin-Resource-Policy same-origin.
const std::vector<std::pair<std::string, std::string>>& everyAnswerHeaders();

// A fresh nonce for the scripts of one page: 18 bytes (144 bits) from the kernel's random
// source (getrandom, drawn in batches per thread), in base64: 24 characters of A-Z, a-z, 0-9,
// "+" and "/", without padding. Throws std::system_error when the kernel gives no random
// bytes. Safe to call from any thread.
std::string scriptNonce();

// The Content-Security-Policy of a page; nonce is the page's script nonce, or empty for a page
// without inline scripts.
std::string contentSecurityPolicy(std::string_view nonce);

// Sets the headers of an HTML page on w (before its status is written): the policy with the
// given nonce, X-Frame-Options DENY, Referrer-Policy same-origin and
// Cross-Origin-Opener-Policy same-origin.
void setPageHeaders(http::ResponseWriter& w, std::string_view nonce);
// The same fields, set on h (for an answer kept to be sent again).
void setPageHeaders(http::Headers& h, std::string_view nonce);

}  // namespace merovane
