#include "http/request_head.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "http/path.h"

namespace merovane::http {
namespace {

// The status that the header fields refuse the request with (0 for none), and whether the
// client waits for "100 Continue".
int checkFields(const RequestHead& head, bool& expectContinue) {
  const unsigned version = head.version;
  std::size_t lengths = 0, hosts = 0;
  std::vector<std::string> codings;
  bool hasCoding = false;
  std::vector<std::string> expects;
  for (const auto& [name, value] : head.headers.Fields()) {
    if (ascii::EqualsIgnoreCase(name, "Content-Length")) {
      ++lengths;
      if (value.empty()) return 400;
      for (char c : value) {
        if (c < '0' || c > '9') return 400;
      }
    } else if (ascii::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      hasCoding = true;
      std::string_view v = value;
      std::size_t i = 0;
      while (i <= v.size()) {
        std::size_t j = v.find(',', i);
        if (j == std::string_view::npos) j = v.size();
        std::string token = ascii::Lower(ascii::TrimOws(v.substr(i, j - i)));
        if (!token.empty()) codings.push_back(std::move(token));
        i = j + 1;
      }
    } else if (ascii::EqualsIgnoreCase(name, "Host")) {
      ++hosts;
    } else if (ascii::EqualsIgnoreCase(name, "Expect")) {
      expects.push_back(ascii::Lower(ascii::TrimOws(value)));
    }
  }
  if (lengths > 1 || hosts > 1 || (version >= 11 && hosts == 0)) return 400;
  if (hasCoding) {
    // Framing by both a length and a coding, or a coding list that does not end in exactly one
    // "chunked", makes the body's end ambiguous: refuse it.
    if (lengths > 0 || version < 11 || codings.empty() || codings.back() != "chunked") return 400;
    // The codings before the final "chunked": a second "chunked" among them is malformed
    // wherever it stands; any other coding is one this server does not implement.
    const auto before = std::span(codings).first(codings.size() - 1);
    if (std::find(before.begin(), before.end(), "chunked") != before.end()) return 400;
    if (!before.empty()) return 501;
  }
  for (const auto& e : expects) {
    if (e != "100-continue") return 417;
    if (version >= 11) expectContinue = true;
  }
  return 0;
}

// Splits the request target into the decoded path and the raw query. False for a target that
// is neither origin form, absolute form, "*", nor (for CONNECT) an authority.
bool splitTarget(std::string_view target, bool isConnect, HeadCheck& check) {
  if (target == "*") return true;
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      std::size_t slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (isConnect) {
      return true;  // authority form: no path
    } else {
      return false;
    }
  }
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) check.rawQuery = std::string(rest.substr(q + 1));
  return PathUnescape(rawPath, check.path);
}

}  // namespace

HeadCheck CheckHead(const RequestHead& head) {
  HeadCheck check;
  if (head.version < 10 || head.version > 19) {
    check.rejectStatus = 505;
    return check;
  }
  check.rejectStatus = checkFields(head, check.expectContinue);
  if (check.rejectStatus != 0) return check;
  if (!splitTarget(head.target, head.method == "CONNECT", check)) check.rejectStatus = 400;
  return check;
}

}  // namespace merovane::http
