#pragma once
// The built-in files: the four page templates and the service's three static files, each held
// in the executable as a gzip stream and inflated anew on every access (no cache). Beside
// them, the browser libraries' files (LibraryFile), held ready to send.
//
// Thread-safety: everything here is constant; Asset shares nothing between calls and may run
// on any number of threads at once. (The table behind Asset, _bindata, and its gzip reader
// are in bindata_table.h, for the tests.)

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane {

// The content of a built-in file. Backslashes in name count as slashes; nothing else is
// normalised. Errors: "Asset %s not found", "Asset %s can't read by error: %v".
Result<std::string> Asset(std::string_view name);

// The names of the built-in files, in byte order: "bindata/assets/fallback.js", ...,
// "bindata/report_show.html".
std::vector<std::string> AssetNames();

// A built-in file of a browser library (Bootstrap, Font Awesome, Chart.js, Underscore.js and
// the fonts their style sheets load), at the path the content-delivery network gives it. These
// are far larger than the service's own files, so they are kept as they are, with a gzip copy
// where that is clearly smaller, and sent without inflating anything. The build checked their
// bytes against the pinned hashes that the pages carry. All views point into the executable.
struct LibraryFile {
  std::string_view contentType;
  std::string_view etag;      // strong, quotes included; the gzip copy's tag adds "-gzip"
  std::string_view bytes;
  std::string_view gzip;      // empty when there is no compressed copy
};

// The library file under "bindata/assets/" (e.g. "npm/chart.js@1.0.2/Chart.min.js"), or
// nullptr. Exact names only: nothing is normalised.
const LibraryFile* FindLibraryFile(std::string_view path);

}  // namespace merovane
