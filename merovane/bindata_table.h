#pragma once
// The table behind Asset (bindata.h): each built-in file's name with its accessor, and the gzip
// reader the accessors share. Used by bindata.cpp and by the tests that look at the table.
//
// Thread-safety: _bindata is constant; the accessors and bindata_read share nothing between
// calls and may run on any number of threads at once.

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

// File name ("bindata/error.html", ...) to accessor: the seven built-in files.
extern const std::map<std::string, AssetAccessor> _bindata;

// Inflates a gzip stream. Errors read "Read %q: %v" with the file name and the reader's error.
Result<std::string> bindata_read(std::string_view data, std::string_view name);

Result<std::unique_ptr<asset>> bindata_assets_fallback_js();
Result<std::unique_ptr<asset>> bindata_assets_script_js();
Result<std::unique_ptr<asset>> bindata_assets_style_css();
Result<std::unique_ptr<asset>> bindata_error_html();
Result<std::unique_ptr<asset>> bindata_report_edit_html();
Result<std::unique_ptr<asset>> bindata_report_list_html();
Result<std::unique_ptr<asset>> bindata_report_show_html();

}  // namespace merovane
