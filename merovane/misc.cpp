/*
 * Maps file extensions to content types and answers requests with the error page. loadMimeTable
 * starts from a built-in table and lets each readable host MIME file override it in order.
 * guessMimeType builds that table once from kHostMimeFiles and looks up the extension of a path's
 * last segment. MimeTable stores each type under the extension as written and also lower-cased, so
 * an exact spelling is found before a case-folded one.
 */
#include "merovane/misc.h"

#include <fstream>
#include <sstream>

#include "common/ascii.h"
#include "logger/global.h"
#include "merovane/security_headers.h"

namespace merovane {

namespace {

// "text/..." types from the host files get "; charset=utf-8" unless they name a charset.
std::string withCharset(std::string_view type) {
  std::string t(type);
  // A text type gets utf-8 only when it names no charset in any letter case: text/plain becomes
  // text/plain; charset=utf-8, while text/html; Charset=x is kept as it is.
  if (t.rfind("text/", 0) == 0 && ascii::Lower(t).find("charset=") == std::string::npos) {
    t += "; charset=utf-8";
  }
  return t;
}

void loadMimeFile(const std::string& path, MimeTable& table) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) {
      // A word starting with # ends the line only after the first word; a line starting with # or
      // naming no extension is dropped below.
      if (!words.empty() && w[0] == '#') break;  // a comment ends the line
      words.push_back(w);
    }
    if (words.size() < 2 || words[0][0] == '#') continue;
    const std::string type = withCharset(words[0]);
    // Each extension gets its dot; a later line or file overwrites an earlier entry, so host files
    // override the built-in table.
    for (size_t i = 1; i < words.size(); ++i) table.set("." + words[i], type);
  }
}

}  // namespace

const std::vector<std::string> kHostMimeFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"};

std::string MimeTable::lookup(std::string_view ext) const {
  if (auto it = exact.find(std::string(ext)); it != exact.end()) return it->second;
  if (auto it = lower.find(ascii::Lower(ext)); it != lower.end()) return it->second;
  return {};
}

void MimeTable::set(std::string_view ext, std::string_view type) {
  exact[std::string(ext)] = std::string(type);
  lower[ascii::Lower(ext)] = std::string(type);
}

MimeTable loadMimeTable(const std::vector<std::string>& files) {
  MimeTable table;
  static const std::pair<const char*, const char*> builtin[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "application/x-javascript"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [ext, type] : builtin) table.set(ext, type);
  for (const auto& f : files) loadMimeFile(f, table);
  return table;
}

std::string guessMimeType(std::string_view filePath) {
  // Read on first use (C++ makes that thread-safe), constant afterwards.
  static const MimeTable table = loadMimeTable(kHostMimeFiles);

  std::string_view base = filePath;
  // Only the last path segment counts, and its extension starts at the last dot: /a.b/c.tar.gz
  // looks up .gz, while /a.b/Makefile has no dot and gets application/octet-stream.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string type = table.lookup(base.substr(dot));
  return type.empty() ? "application/octet-stream" : type;
}

void renderError(const Template& tplError, rest::Context ctx, int status, std::string_view msg) {
  // setPageHeaders runs before WriteHeader so that its headers go out with the status.
  setPageHeaders(ctx.Writer, {});  // the error page has no script
  ctx.Writer.WriteHeader(status);
  // The error page's data is the message itself ({{.}}).
  std::string page;
  Error err = tplError.Render(PageValue::Text(msg), page);
  ctx.Writer.Write(std::move(page));
  if (err) logger::Log->Err("renderError(): %s", err);
}

}  // namespace merovane
