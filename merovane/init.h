#pragma once
// The page set: the four page templates, compiled from the built-in files during process
// initialisation, before the command line is read.
//
// Thread-safety: initWeb (or initWebTemplates) runs once, on the main thread; the page set it
// returns is only read afterwards, by any number of threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "merovane/bindata.h"
#include "merovane/template.h"

namespace merovane {

// The compiled pages of the service.
struct PageSet {
  std::shared_ptr<const Template> tplError;
  std::shared_ptr<const Template> tplReportList;
  std::shared_ptr<const Template> tplReportShow;
  std::shared_ptr<const Template> tplReportEdit;
};

// The functions the page templates call: reportTypeToClass.
const TemplateFuncs& tplFuncs();

// Reads a built-in file (Asset, unless a test stands in for it).
using AssetReader = std::function<Result<std::string>(std::string_view name)>;

// For tests: compiles the file `path` that read gives into a template named `name`. A file
// that cannot be read or parsed ends the process with status 2, the error on standard error.
std::shared_ptr<const Template> compileTplForTest(const std::string& name,
                                                  const std::string& path,
                                                  const AssetReader& read = Asset);

// Compiles the four templates with tplFuncs; the first error is returned and nothing after it
// is done.
Result<PageSet> initWebTemplates();

// Process initialisation of the web front end: initWebTemplates, and on failure the error text
// on standard error and exit status 2. Called by main before the command line is read.
PageSet initWeb();

}  // namespace merovane
