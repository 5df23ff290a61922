#include "merovane/init.h"

#include <cstdlib>
#include <iostream>

#include "common/ascii.h"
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

// ---- the compiled templates ---------------------------------------------------------------
//
// A template is parsed a second time into a tree of nodes that renders PageValue data with the
// exact output of kainjow: the same tag forms, the same name lookup through the stack of
// section values (a dotted name is tried whole against each level, innermost first), and the
// same line rule (a line on which a section was entered and that printed nothing but spaces
// and tabs is dropped together with its line break).

namespace {

// One node of a compiled template; internal to this file.
struct Node {
  enum class Type : unsigned char { Text, Newline, Var, RawVar, Section, Inverted };
  Type type = Type::Text;
  std::string text;               // Text and Newline: the text; otherwise the tag name
  std::vector<std::string> path;  // the name split at '.'; empty for "."
  std::vector<Node> children;     // Section and Inverted
};

}  // namespace

struct Template::Compiled {
  std::vector<Node> nodes;
};

const PageValue* PageValue::Field(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].name == name) return &fields[i].value;
  }
  return nullptr;
}

kainjow::mustache::data toMustacheData(const PageValue& v) {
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
      for (size_t i = 0; i < v.count; ++i) d.push_back(toMustacheData(v.items[i]));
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

namespace {

bool setName(Node& n, std::string name) {
  n.text = std::move(name);
  if (n.text == ".") return true;
  size_t start = 0;
  for (;;) {
    size_t dot = n.text.find('.', start);
    std::string part = n.text.substr(start, dot == std::string::npos ? dot : dot - start);
    if (part.empty()) return false;
    n.path.push_back(std::move(part));
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Parses content (already accepted by kainjow) into nodes; false for a template outside the
// compiled subset.
bool compileNodes(const std::string& in, std::vector<Node>& root) {
  std::vector<std::vector<Node>*> open{&root};
  std::vector<std::string> names;
  std::string text;
  const auto flush = [&] {
    if (text.empty()) return;
    Node n;
    n.text = std::move(text);
    open.back()->push_back(std::move(n));
    text.clear();
  };
  const size_t size = in.size();
  for (size_t i = 0; i < size;) {
    if (in.compare(i, 2, "{{") != 0) {
      size_t nl = 0;
      if (in.compare(i, 2, "\r\n") == 0) {
        nl = 2;
      } else if (in[i] == '\n' || in[i] == '\r') {
        nl = 1;
      }
      if (nl == 0) {
        text += in[i++];
        continue;
      }
      flush();
      Node n;
      n.type = Node::Type::Newline;
      n.text = in.substr(i, nl);
      open.back()->push_back(std::move(n));
      i += nl;
      continue;
    }
    flush();
    size_t start = i + 2;
    const bool triple = i != size - 2 && in[start] == '{';
    if (triple) ++start;
    const char* endDelim = triple ? "}}}" : "}}";
    const size_t end = in.find(endDelim, start);
    if (end == std::string::npos) return false;
    const std::string contents(ascii::TrimSpace(std::string_view(in).substr(start, end - start)));
    i = end + (triple ? 3 : 2);
    if (contents.empty() || contents[0] == '=') return false;
    Node n;
    std::string name;
    if (triple) {
      n.type = Node::Type::RawVar;
      name = contents;
    } else {
      switch (contents[0]) {
        case '#':
          n.type = Node::Type::Section;
          break;
        case '^':
          n.type = Node::Type::Inverted;
          break;
        case '&':
          n.type = Node::Type::RawVar;
          break;
        case '!':
          continue;  // a comment prints nothing
        case '/': {
          if (open.size() == 1 || names.back() != ascii::TrimSpace(std::string_view(contents).substr(1))) return false;
          open.pop_back();
          names.pop_back();
          continue;
        }
        case '>':
          return false;  // partials
        default:
          n.type = Node::Type::Var;
          break;
      }
      name = n.type == Node::Type::Var
                 ? contents
                 : std::string(ascii::TrimSpace(std::string_view(contents).substr(1)));
    }
    if (name.empty() || !setName(n, name)) return false;
    open.back()->push_back(std::move(n));
    if (open.back()->back().type == Node::Type::Section ||
        open.back()->back().type == Node::Type::Inverted) {
      names.push_back(open.back()->back().text);
      open.push_back(&open.back()->back().children);
    }
  }
  flush();
  return open.size() == 1;
}

// One level of the stack of section values.
struct Frame {
  const PageValue* value;
  const Frame* up;
};

const char kLambdaAsVariable[] = "Lambda with render argument is not allowed for regular variables";

// Renders nodes into out, keeping kainjow's line state: the start of the current line in out
// and whether a section was entered on it.
struct Renderer {
  explicit Renderer(std::string& o) : out(o) {}
  std::string& out;
  size_t lineStart = 0;
  bool sectionOnLine = false;
  std::string err;

  // The value of a tag's name, or the template function it names when no value has it.
  static const PageValue* lookup(const Node& n, const Frame* f, const TemplateFunc** fn) {
    if (n.path.empty()) return f->value;
    for (const Frame* fr = f; fr; fr = fr->up) {
      const PageValue* v = fr->value;
      for (const auto& part : n.path) {
        v = v->Field(part);
        if (!v) break;
      }
      if (v) return v;
    }
    if (n.path.size() == 1) {
      auto it = tplFuncs.find(n.path[0]);
      if (it != tplFuncs.end()) *fn = &it->second;
    }
    return nullptr;
  }

  static bool falsy(const PageValue& v) {
    return v.kind == PageValue::Kind::False || (v.kind == PageValue::Kind::List && v.count == 0);
  }

  void endLine(const std::string* nl) {
    bool blank = sectionOnLine;
    for (size_t i = lineStart; blank && i < out.size(); ++i) {
      blank = ascii::IsOws(out[i]);
    }
    if (blank) {
      out.resize(lineStart);
    } else if (nl) {
      out += *nl;
    }
    lineStart = out.size();
    sectionOnLine = false;
  }

  bool children(const Node& n, const PageValue* v, const Frame* f) {
    sectionOnLine = true;
    Frame fr{v, f};
    if (!run(n.children, v ? &fr : f)) return false;
    sectionOnLine = true;
    return true;
  }

  bool run(const std::vector<Node>& nodes, const Frame* f) {
    for (const Node& n : nodes) {
      const TemplateFunc* fn = nullptr;
      switch (n.type) {
        case Node::Type::Text:
          out += n.text;
          break;
        case Node::Type::Newline:
          endLine(&n.text);
          break;
        case Node::Type::Var:
        case Node::Type::RawVar:
          if (const PageValue* v = lookup(n, f, &fn)) {
            if (v->kind != PageValue::Kind::Text) break;
            if (n.type == Node::Type::Var) {
              text::appendHtmlEscaped(out, v->text);
            } else {
              out += v->text;
            }
          } else if (fn) {
            err = kLambdaAsVariable;
            return false;
          }
          break;
        case Node::Type::Section:
          if (const PageValue* v = lookup(n, f, &fn)) {
            if (falsy(*v)) break;
            if (v->kind == PageValue::Kind::List) {
              for (size_t i = 0; i < v->count; ++i) {
                if (!children(n, &v->items[i], f)) return false;
              }
            } else if (!children(n, v, f)) {
              return false;
            }
          } else if (fn) {
            // The function of the section's own rendering, on a fresh line state.
            std::string inner;
            Renderer r{inner};
            if (!r.run(n.children, f)) {
              err = std::move(r.err);
              return false;
            }
            r.endLine(nullptr);
            text::appendHtmlEscaped(out, (*fn)(inner));
          }
          break;
        case Node::Type::Inverted: {
          const PageValue* v = lookup(n, f, &fn);
          if ((v && !falsy(*v)) || (!v && fn)) break;
          if (!children(n, v, f)) return false;
          break;
        }
      }
    }
    return true;
  }
};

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
  auto compiled = std::make_shared<Compiled>();
  if (compileNodes(content, compiled->nodes)) t->compiled_ = std::move(compiled);
  return {t, {}};
}

Result<std::string> Template::RenderToString(const PageValue& data) const {
  if (!compiled_) return RenderToString(toMustacheData(data));
  std::string buf;
  buf.reserve(sizeHint_.load(std::memory_order_relaxed) + 256);
  Renderer r{buf};
  const Frame root{&data, nullptr};
  if (!r.run(compiled_->nodes, &root)) return {{}, Error("template: " + name_ + ": " + r.err)};
  r.endLine(nullptr);
  sizeHint_.store(buf.size(), std::memory_order_relaxed);
  return {std::move(buf), {}};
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

std::shared_ptr<const Template> compileTplForTest(const std::string& name,
                                                  const std::string& path) {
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
