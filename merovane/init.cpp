#include "merovane/init.h"

#include <cstdlib>
#include <iostream>

#include "merovane/bindata.h"
#include "merovane/report.h"
#include "text/value.h"

namespace merovane {

std::map<std::string, TemplateFunc> tplFuncs;
std::shared_ptr<const Template> tplError;
std::shared_ptr<const Template> tplReportList;
std::shared_ptr<const Template> tplReportShow;
std::shared_ptr<const Template> tplReportEdit;

namespace {

// kainjow reports parse errors with the byte offset ("Unclosed tag at 123"); pages name the
// line instead.
std::string parseErrorMessage(const std::string& name, const std::string& content,
                              const std::string& msg) {
  std::string text = msg;
  size_t line = 1;
  auto at = msg.rfind(" at ");
  if (at != std::string::npos && at + 4 < msg.size() &&
      msg.find_first_not_of("0123456789", at + 4) == std::string::npos) {
    size_t offset = std::stoull(msg.substr(at + 4));
    if (offset > content.size()) offset = content.size();
    for (size_t i = 0; i < offset; ++i) line += content[i] == '\n';
    text = msg.substr(0, at);
  }
  return "template: " + name + ":" + std::to_string(line) + ": " + text;
}

[[noreturn]] void fail(const Error& err) {
  std::cerr << err.message() << std::endl;
  std::exit(2);
}

Result<std::shared_ptr<const Template>> compile(const std::string& name, const std::string& path) {
  auto content = Asset(path);
  if (content.err) return {nullptr, content.err};
  auto tpl = Template::Parse(name, content.value);
  if (tpl.err) return {nullptr, tpl.err};
  return {tpl.value, {}};
}

}  // namespace

Template::Template(std::string name, const std::string& content)
    : name_(std::move(name)), tpl_(content) {
  tpl_.set_custom_escape([](const std::string& s) { return text::htmlEscape(s); });
}

Result<std::shared_ptr<Template>> Template::Parse(std::string name, const std::string& content) {
  std::shared_ptr<Template> t(new Template(name, content));
  if (!t->tpl_.is_valid()) {
    return {nullptr, Error(parseErrorMessage(name, content, t->tpl_.error_message()))};
  }
  return {t, {}};
}

namespace {

// Passes kainjow's stream output on to the caller's sink.
struct Sink {
  const std::function<void(const std::string&)>& out;
  Sink& operator<<(const std::string& s) {
    out(s);
    return *this;
  }
};

}  // namespace

Error Template::Render(const kainjow::mustache::data& data,
                       const std::function<void(const std::string&)>& out) const {
  // The function map sits below the data in the lookup stack: each function is a lambda that
  // renders its section's text in the current context and prints the function of the result.
  kainjow::mustache::data funcs{kainjow::mustache::data::type::object};
  for (const auto& [fname, fn] : tplFuncs) {
    const TemplateFunc* f = &fn;
    funcs.set(fname, kainjow::mustache::lambda2{[f](const std::string& section,
                                                    const kainjow::mustache::renderer& render) {
                return text::htmlEscape((*f)(render(section)));
              }});
  }
  kainjow::mustache::context<std::string> ctx;
  ctx.push(&funcs);
  ctx.push(&data);
  Sink sink{out};
  tpl_.render(ctx, sink);
  if (!tpl_.is_valid()) return Error("template: " + name_ + ": " + tpl_.error_message());
  return {};
}

Result<std::string> Template::RenderToString(const kainjow::mustache::data& data) const {
  std::string buf;
  Error err = Render(data, [&buf](const std::string& chunk) { buf += chunk; });
  if (err) return {{}, err};
  return {std::move(buf), {}};
}

std::shared_ptr<const Template> compileTpl(const std::string& name, const std::string& path) {
  auto r = compile(name, path);
  if (r.err) fail(r.err);
  return r.value;
}

Error initWebTemplates() {
  initBindata();
  tplFuncs = {{"reportTypeToClass", [](std::string_view t) { return reportTypeToClass(t); }}};
  const std::pair<std::shared_ptr<const Template>*, std::pair<const char*, const char*>> set[] = {
      {&tplError, {"error", "bindata/error.html"}},
      {&tplReportList, {"report_list", "bindata/report_list.html"}},
      {&tplReportShow, {"report_show", "bindata/report_show.html"}},
      {&tplReportEdit, {"report_edit", "bindata/report_edit.html"}},
  };
  for (const auto& [slot, spec] : set) {
    auto r = compile(spec.first, spec.second);
    if (r.err) return r.err;
    *slot = r.value;
  }
  return {};
}

void initWeb() {
  if (Error err = initWebTemplates()) fail(err);
}

}  // namespace merovane
