#pragma once
// The built-in file table: the four page templates and the service's three static files, each
// held in the executable as a gzip stream and inflated anew on every access (no cache). Beside
// it, the browser libraries' files (LibraryFile), held ready to send.
//
// Thread-safety: _bindata is filled by initBindata during process initialisation and only
// read afterwards. The accessors, bindata_read and Asset share nothing between calls and may
// run on any number of threads at once.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace merovane {

// The inflated content of one built-in file; belongs to the caller.
struct asset {
  std::string bytes;
};

// An accessor: inflates its file into a new asset.
using AssetAccessor = Result<std::unique_ptr<asset>> (*)();

// File name ("bindata/error.html", ...) to accessor. Filled by initBindata.
extern std::map<std::string, AssetAccessor> _bindata;

// Fills _bindata with the seven built-in files. Process initialisation only.
void initBindata();

// Inflates a gzip stream. Errors read "Read %q: %v" with the file name and the reader's error.
Result<std::string> bindata_read(std::string_view data, std::string_view name);

Result<std::unique_ptr<asset>> bindata_assets_fallback_js();
Result<std::unique_ptr<asset>> bindata_assets_script_js();
Result<std::unique_ptr<asset>> bindata_assets_style_css();
Result<std::unique_ptr<asset>> bindata_error_html();
Result<std::unique_ptr<asset>> bindata_report_edit_html();
Result<std::unique_ptr<asset>> bindata_report_list_html();
Result<std::unique_ptr<asset>> bindata_report_show_html();

// The content of a built-in file. Backslashes in name count as slashes; nothing else is
// normalised. Errors: "Asset %s not found", "Asset %s can't read by error: %v".
Result<std::string> Asset(std::string_view name);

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
