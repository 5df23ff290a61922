#pragma once
// The built-in files as the build stored them, generated from the files of this folder by
// gen.cpp; merovane/bindata.cpp reads them.

#include <cstddef>

namespace merovane::bindata {

// A page template or one of the service's own static files: one gzip stream each.
struct Stream {
  const char* name;            // e.g. "bindata/assets/style.css"
  const unsigned char* data;   // gzip stream
  std::size_t size;
};

extern const Stream kStreams[];
extern const std::size_t kStreamCount;

// A file of a browser library, ready to send: its bytes, and a gzip copy where that is clearly
// smaller. The build checked the bytes against the file's pinned SHA-384.
struct LibraryFile {
  const char* path;            // under "bindata/assets/", e.g. "npm/chart.js@1.0.2/Chart.min.js"
  const char* contentType;
  const char* etag;            // a strong entity tag, quotes included
  const unsigned char* data;
  std::size_t size;
  const unsigned char* gzip;   // nullptr when there is no compressed copy
  std::size_t gzipSize;
};

extern const LibraryFile kLibraryFiles[];
extern const std::size_t kLibraryFileCount;

}  // namespace merovane::bindata
