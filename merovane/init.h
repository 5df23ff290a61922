#pragma once
// The page templates and their set-up during process initialisation.
//
// Thread-safety: initWeb (or initWebTemplates) runs once, on the main thread, before any
// request is served; afterwards _bindata, tplFuncs and the four templates are only read, and
// a Template may be rendered by any number of threads at once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "common/error.h"

namespace merovane {

// A compiled page template. Values printed with {{name}} are HTML-escaped with the page
// escaping rules (text::htmlEscape); {{{name}}} prints text that is already safe for its place
// (the chart data JSON). When the data is an object, each function of tplFuncs is available
// as a section: {{#reportTypeToClass}}{{{Type}}}{{/reportTypeToClass}} prints the function of
// the section's rendered text, escaped.
class Template {
 public:
  // Parses content; a parse error reads "template: NAME:LINE: message".
  static Result<std::shared_ptr<Template>> Parse(std::string name, const std::string& content);

  const std::string& Name() const { return name_; }

  // Renders data, passing the output in pieces to out. Safe to call concurrently.
  Error Render(const kainjow::mustache::data& data,
               const std::function<void(const std::string&)>& out) const;
  // Renders data into a string (the page buffer).
  Result<std::string> RenderToString(const kainjow::mustache::data& data) const;

 private:
  Template(std::string name, const std::string& content);
  std::string name_;
  // kainjow's render is not const, but rendering only reads the parsed template; the one
  // member it writes (the error message) is written on failure only, and our data never
  // makes a render fail.
  mutable kainjow::mustache::mustache tpl_;
};

// The template function map: function name to function (text in, text out).
using TemplateFunc = std::function<std::string(std::string_view)>;
extern std::map<std::string, TemplateFunc> tplFuncs;

extern std::shared_ptr<const Template> tplError;
extern std::shared_ptr<const Template> tplReportList;
extern std::shared_ptr<const Template> tplReportShow;
extern std::shared_ptr<const Template> tplReportEdit;

// Compiles the built-in file `path` into a template named `name`. A file that cannot be read
// or parsed ends the process with status 2, the error on standard error.
std::shared_ptr<const Template> compileTpl(const std::string& name, const std::string& path);

// Fills _bindata and tplFuncs, then compiles the four templates; the first error is returned
// and nothing after it is done.
Error initWebTemplates();

// Process initialisation of the web front end: initWebTemplates, and on failure the error text
// on standard error and exit status 2. Called by main before the command line is read.
void initWeb();

}  // namespace merovane
