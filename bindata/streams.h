#pragma once
// The built-in files as the build stored them: one gzip stream per file, generated from the
// files of this folder by gen.cpp. merovane/bindata.cpp reads them.

#include <cstddef>

namespace merovane::bindata {

struct Stream {
  const char* name;            // e.g. "bindata/assets/style.css"
  const unsigned char* data;   // gzip stream
  std::size_t size;
};

extern const Stream kStreams[];
extern const std::size_t kStreamCount;

}  // namespace merovane::bindata
