#include "merovane/security_headers.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace merovane {
namespace {

// The policy around the nonce. The content-delivery addresses are those of the pages' link and
// script elements; fonts come from the folders that the two style sheets name. Inline style
// attributes stay allowed: the doughnut legend colours its swatches that way.
constexpr std::string_view kPolicyHead = "default-src 'self'; script-src 'self' ";
constexpr std::string_view kPolicyTail =
    "https://cdn.jsdelivr.net/npm/chart.js@1.0.2/Chart.min.js "
    "https://cdn.jsdelivr.net/npm/underscore@1.8.3/underscore-min.js; "
    "style-src 'self' 'unsafe-inline' "
    "https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/css/bootstrap.min.css "
    "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/css/font-awesome.min.css; "
    "font-src 'self' https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/fonts/ "
    "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/fonts/; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

constexpr std::size_t kNonceBytes = 18;

// Fills buf from the kernel's random source.
void randomBytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& everyAnswerHeaders() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  return fields;
}

std::string scriptNonce() {
  // One system call gives the nonces of many pages; each byte is used once.
  thread_local std::array<unsigned char, kNonceBytes * 64> pool;
  thread_local std::size_t used = pool.size();
  if (pool.size() - used < kNonceBytes) {
    randomBytes(pool.data(), pool.size());
    used = 0;
  }
  const unsigned char* b = pool.data() + used;
  used += kNonceBytes;

  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(kNonceBytes / 3 * 4);
  for (std::size_t i = 0; i < kNonceBytes; i += 3) {
    const unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8) | unsigned{b[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  return out;
}

std::string contentSecurityPolicy(std::string_view nonce) {
  std::string policy;
  policy.reserve(kPolicyHead.size() + nonce.size() + 10 + kPolicyTail.size());
  policy += kPolicyHead;
  if (!nonce.empty()) {
    policy += "'nonce-";
    policy += nonce;
    policy += "' ";
  }
  policy += kPolicyTail;
  return policy;
}

void setPageHeaders(http::ResponseWriter& w, std::string_view nonce) { setPageHeaders(w.Header(), nonce); }

void setPageHeaders(http::Headers& h, std::string_view nonce) {
  h.Set("Content-Security-Policy", contentSecurityPolicy(nonce));
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
}

}  // namespace merovane
