/*
 * Cleans, decodes and escapes request paths, and escapes text for HTML. isClean scans a path once
 * so that IsCleanPath and CleanPath can skip rebuilding one that is already clean. CleanPath
 * otherwise splits on slashes and rebuilds from a stack of elements. The mux uses IsCleanPath,
 * CleanPath and EscapePath in turn to answer an unclean path with a redirect to its escaped clean
 * form.
 */
#include "http/path.h"

#include <vector>

#include "common/ascii.h"

namespace merovane::http {

namespace {

// Whether p is already its own clean form: rooted, with no empty, "." or ".." element (a
// trailing slash aside). Most request paths are, and need no rebuilding.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest.empty()) return true;  // the trailing slash, or "/"
    if (rest[0] == '/') return false;
    if (rest[0] == '.') {
      // len is 2 for a leading "..", else 1; the element is only "." or ".." when it ends the path
      // or a slash follows, so "/.." is unclean but "/..a" and "/.a" stay clean.
      const std::size_t len = rest.size() > 1 && rest[1] == '.' ? 2 : 1;
      if (rest.size() == len || rest[len] == '/') return false;
    }
  }
  return true;
}

}  // namespace

bool IsCleanPath(std::string_view p) { return isClean(p); }

std::string CleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  const bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The "<=" also visits the element after the last slash, even an empty one: "a//b/" yields "a",
  // "", "b", "" and becomes "/a/b/".
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // Every element was removed, as in "/a/../": the result is "/" without a second trailing slash.
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

bool PathUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A "%" needs two more bytes after it, so a final "%" or "%4" is malformed.
    if (i + 2 >= in.size()) return false;
    int hi = ascii::HexValue(in[i + 1]);
    int lo = ascii::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoded bytes are not checked again: "%2F" yields a "/" that the path handling after this
    // treats like any other slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  // unsigned char keeps bytes of 128 and up non-negative, so the shifts below index within 0..15.
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '/': case ':': case '@': case '&':
      case '=': case '+': case '$': case ',': case ';':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: byte 32 uses kUpperHex entries 2 and 0.
      out += ascii::kUpperHex[c >> 4];
      out += ascii::kUpperHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // Both quote kinds become numeric references, so the result fits inside a quoted attribute,
      // as Redirect's href uses it.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace merovane::http
