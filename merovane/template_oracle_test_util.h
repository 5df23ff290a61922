#pragma once
// Test-only helpers for the page templates: page data that owns its storage, and the kainjow
// mustache library as the oracle our templates are held to. The product renders with its own
// engine (merovane/init.h); kainjow renders the same template text and data here so that
// tests can compare pages, render errors and parse errors byte for byte.

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "http/path.h"
#include "merovane/init.h"
#include "merovane/report.h"
#include "text/value.h"

namespace merovane {

// Builds page data that owns its texts and arrays; values point into the storage, so a
// PageData is not moved after it is built.
struct PageData {
  std::deque<std::string> texts;
  std::vector<std::unique_ptr<std::vector<PageValue>>> lists;
  std::vector<std::unique_ptr<std::vector<PageField>>> objects;

  // A text value holding its own copy of s.
  PageValue text(std::string s) {
    texts.push_back(std::move(s));
    return PageValue::Text(texts.back());
  }
  PageValue list(std::vector<PageValue> items) {
    lists.push_back(std::make_unique<std::vector<PageValue>>(std::move(items)));
    return PageValue::List(*lists.back());
  }
  PageValue object(std::vector<PageField> fields) {
    objects.push_back(std::make_unique<std::vector<PageField>>(std::move(fields)));
    return PageValue::Object(objects.back()->data(), objects.back()->size());
  }
  // The page data the handlers give a report: Id, IdURL (the Id made safe for a URL), Name,
  // Type, Query and the flags IsTable, IsProgress, IsRatio.
  PageValue report(const Report& r) {
    return object({{"Id", text(r.Id)},
                   {"IdURL", text(http::EscapePath(r.Id))},
                   {"Name", text(r.Name)},
                   {"Type", text(r.Type)},
                   {"Query", text(r.Query)},
                   {"IsTable", PageValue::Bool(r.IsTable())},
                   {"IsProgress", PageValue::Bool(r.IsProgress())},
                   {"IsRatio", PageValue::Bool(r.IsRatio())}});
  }
};

// The same data as a kainjow data tree.
inline kainjow::mustache::data toMustacheData(const PageValue& v) {
  using kainjow::mustache::data;
  switch (v.kind) {
    case PageValue::Kind::False:
      return data(false);
    case PageValue::Kind::True:
      return data(true);
    case PageValue::Kind::Text:
      return data(std::string(v.text));
    case PageValue::Kind::List: {
      data d{data::type::list};
      for (size_t i = 0; i < v.count; ++i) d.push_back(toMustacheData(v.Item(i)));
      return d;
    }
    case PageValue::Kind::Object: {
      data d{data::type::object};
      for (size_t i = 0; i < v.count; ++i) {
        d.set(std::string(v.fields[i].name), toMustacheData(v.fields[i].value));
      }
      return d;
    }
  }
  return data(false);
}

// kainjow's parse error for content in the product's form, "template: NAME:LINE: message":
// kainjow ends its messages with " at OFFSET", which becomes the line of that byte. Empty when
// kainjow accepts content.
inline std::string kainjowParseError(const std::string& name, const std::string& content) {
  const kainjow::mustache::mustache tpl(content);
  if (tpl.is_valid()) return {};
  std::string msg = tpl.error_message();
  size_t line = 1;
  const auto at = msg.rfind(" at ");
  if (at != std::string::npos && at + 4 < msg.size() &&
      msg.find_first_not_of("0123456789", at + 4) == std::string::npos) {
    const size_t offset = std::stoull(msg.substr(at + 4));
    for (size_t i = 0; i < offset && i < content.size(); ++i) line += content[i] == '\n';
    msg.resize(at);
  }
  return "template: " + name + ":" + std::to_string(line) + ": " + msg;
}

// What kainjow renders: the streamed page (everything it wrote, also when it failed) and the
// render error in the product's form ("template: NAME: message"), empty on success.
struct KainjowPage {
  std::string page;
  std::string err;
};

// Renders content with data through kainjow the way the product renders pages: HTML escaping
// by text::htmlEscape, and each function of tplFuncs a section lambda below the data that
// prints the function of its section's rendered text, escaped. content must parse.
inline KainjowPage kainjowRender(const std::string& name, const std::string& content,
                                 const kainjow::mustache::data& data) {
  kainjow::mustache::mustache tpl(content);
  tpl.set_custom_escape([](const std::string& s) { return text::htmlEscape(s); });
  kainjow::mustache::data funcs{kainjow::mustache::data::type::object};
  for (const auto& [fname, fn] : tplFuncs()) {
    const TemplateFunc* f = &fn;
    funcs.set(fname, kainjow::mustache::lambda2{[f](const std::string& section,
                                                    const kainjow::mustache::renderer& render) {
                return text::htmlEscape((*f)(render(section)));
              }});
  }
  kainjow::mustache::context<std::string> ctx;
  ctx.push(&funcs);
  ctx.push(&data);
  std::ostringstream page;
  tpl.render(ctx, page);
  KainjowPage out{page.str(), {}};
  if (!tpl.is_valid()) out.err = "template: " + name + ": " + tpl.error_message();
  return out;
}

inline KainjowPage kainjowRender(const std::string& name, const std::string& content,
                                 const PageValue& data) {
  return kainjowRender(name, content, toMustacheData(data));
}

}  // namespace merovane
