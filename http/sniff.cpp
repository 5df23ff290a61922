/*
 * Names a body's type from its first bytes. HTML tag signatures and the XML prefix are matched
 * after leading whitespace, and fixed magic prefixes on the raw bytes. If nothing matches, a scan
 * for control bytes decides between binary and UTF-8 text.
 */
#include "http/sniff.h"

#include <array>

#include "common/ascii.h"

namespace merovane::http {

namespace {

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// Case-insensitive prefix match of an upper-case signature, followed by a tag-ending byte.
bool htmlSignature(std::string_view data, std::string_view sig) {
  // At least one byte must follow the signature, so a body of just "<P" does not match but "<P>"
  // does.
  if (data.size() < sig.size() + 1) return false;
  if (!ascii::EqualsIgnoreCase(data.substr(0, sig.size()), sig)) return false;
  return isTagEnd(static_cast<unsigned char>(data[sig.size()]));
}

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined, so a control byte at offset 600 still yields plain
  // text.
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view rest = data;
  while (!rest.empty() && isWhitespace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);

  static constexpr std::array<std::string_view, 17> html = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html) {
    if (htmlSignature(rest, sig)) return "text/html; charset=utf-8";
  }
  if (startsWith(rest, "<?xml")) return "text/xml; charset=utf-8";
  // These prefixes are matched on the untrimmed bytes, so leading whitespace prevents a match.
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  for (unsigned char c : data) {
    // Tab, LF, FF, CR and 0x1B pass as text; every other byte below 0x09 or between 0x0E and 0x1F
    // marks binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace merovane::http
