/*
 * Compiles the page templates from built-in files: compile reads one file through an AssetReader
 * and parses it with the shared function table tplFuncs. initWebTemplates fills the four PageSet
 * slots in turn and hands back the first error it meets. initWeb and compileTplForTest instead
 * print that error and exit with status 2.
 */
#include "merovane/init.h"

#include <cstdlib>
#include <iostream>

#include "merovane/report.h"

namespace merovane {

namespace {

[[noreturn]] void fail(const Error& err) {
  std::cerr << err.message() << std::endl;
  std::exit(2);
}

Result<std::shared_ptr<const Template>> compile(const std::string& name, const std::string& path,
                                                const AssetReader& read) {
  auto content = read(path);
  if (content.err) return {nullptr, content.err};
  // The function table is a static built once, so every template sees the same reportTypeToClass.
  auto tpl = Template::Parse(name, content.value, tplFuncs());
  if (tpl.err) return {nullptr, tpl.err};
  return {tpl.value, {}};
}

}  // namespace

const TemplateFuncs& tplFuncs() {
  static const TemplateFuncs funcs = {
      {"reportTypeToClass", [](std::string_view t) { return reportTypeToClass(t); }}};
  return funcs;
}

std::shared_ptr<const Template> compileTplForTest(const std::string& name,
                                                  const std::string& path,
                                                  const AssetReader& read) {
  auto r = compile(name, path, read);
  if (r.err) fail(r.err);
  return r.value;
}

Result<PageSet> initWebTemplates() {
  Result<PageSet> pages;
  // Each entry pairs the address of a PageSet member with its template name and file; on a failure
  // an empty PageSet is returned with the error.
  const std::pair<std::shared_ptr<const Template>*, std::pair<const char*, const char*>> set[] = {
      {&pages.value.tplError, {"error", "bindata/error.html"}},
      {&pages.value.tplReportList, {"report_list", "bindata/report_list.html"}},
      {&pages.value.tplReportShow, {"report_show", "bindata/report_show.html"}},
      {&pages.value.tplReportEdit, {"report_edit", "bindata/report_edit.html"}},
  };
  for (const auto& [slot, spec] : set) {
    auto r = compile(spec.first, spec.second, Asset);
    if (r.err) return {{}, r.err};
    *slot = r.value;
  }
  return pages;
}

PageSet initWeb() {
  auto pages = initWebTemplates();
  if (pages.err) fail(pages.err);
  return std::move(pages.value);
}

}  // namespace merovane
