#pragma once
// How a browser library's built-in file is answered. Its path carries its version, so it never
// changes under that path: browsers may keep it for a year, and one that asks again with the
// file's entity tag gets 304 without a body. A client that accepts gzip gets the compressed
// copy where there is one.

#include <string_view>
#include <vector>
#include <string>

#include "merovane/bindata.h"

namespace merovane {

inline constexpr std::string_view kLibraryCacheControl = "public, max-age=31536000, immutable";

// Whether an Accept-Encoding field (all its values) lets the answer be gzip-compressed:
// "gzip" or "x-gzip", or else "*", with a quality above 0. Names compare in any case; a
// malformed quality counts as 0.
bool acceptsGzip(const std::vector<std::string>& acceptEncoding);

// Whether an If-None-Match field (all its values) names one of the file's entity tags (or is
// "*"). Tags compare weakly, as the field asks: a "W/" prefix is ignored.
bool matchesEntityTag(const std::vector<std::string>& ifNoneMatch, std::string_view etag,
                      std::string_view gzipEtag);

struct LibraryAnswer {
  int status = 200;            // 200, or 304 when the client's copy is current
  bool gzip = false;           // the body (and the tag) are those of the compressed copy
  std::string etag;
  std::string_view body;       // empty for 304
};

// The answer to a GET of `file` with the request's Accept-Encoding and If-None-Match values.
LibraryAnswer answerLibraryFile(const LibraryFile& file,
                                const std::vector<std::string>& acceptEncoding,
                                const std::vector<std::string>& ifNoneMatch);

}  // namespace merovane
