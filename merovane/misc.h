#pragma once
// The error page and the content types of served files.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "merovane/template.h"
#include "rest/context.h"

namespace merovane {

// Answers the request with `status` and the error page tplError showing msg. A rendering
// failure is logged ("renderError(): %s") and the page still goes out as far as it rendered.
void renderError(const Template& tplError, rest::Context ctx, int status, std::string_view msg);

// The content type for a file path, by its extension: the built-in table overlaid by the
// host's MIME type files (read once, on first use, thread-safely); "application/octet-stream"
// when unknown.
std::string guessMimeType(std::string_view filePath);

// A content-type table: extension (with its dot) to type, kept as written and lower-cased.
struct MimeTable {
  std::map<std::string, std::string> exact;
  std::map<std::string, std::string> lower;

  // The type for an extension: exact spelling first, then its lower-case form; empty if none.
  std::string lookup(std::string_view ext) const;
  void set(std::string_view ext, std::string_view type);
};

// The built-in table laid over by the given MIME type files, in order, where they exist.
MimeTable loadMimeTable(const std::vector<std::string>& files);

// The host files read by guessMimeType, in this order.
extern const std::vector<std::string> kHostMimeFiles;

}  // namespace merovane
