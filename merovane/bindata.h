#pragma once
// The built-in file table: the four page templates and the two static files, each held in the
// executable as a gzip stream and inflated anew on every access (no cache).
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

// Fills _bindata with the six built-in files. Process initialisation only.
void initBindata();

// Inflates a gzip stream. Errors read "Read %q: %v" with the file name and the reader's error.
Result<std::string> bindata_read(std::string_view data, std::string_view name);

Result<std::unique_ptr<asset>> bindata_assets_script_js();
Result<std::unique_ptr<asset>> bindata_assets_style_css();
Result<std::unique_ptr<asset>> bindata_error_html();
Result<std::unique_ptr<asset>> bindata_report_edit_html();
Result<std::unique_ptr<asset>> bindata_report_list_html();
Result<std::unique_ptr<asset>> bindata_report_show_html();

// The content of a built-in file. Backslashes in name count as slashes; nothing else is
// normalised. Errors: "Asset %s not found", "Asset %s can't read by error: %v".
Result<std::string> Asset(std::string_view name);

}  // namespace merovane
