#include "merovane/template.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "text/value.h"

namespace merovane {

// A template is parsed into a tree of nodes that renders PageValue data by the mustache rules
// the pages were written for: the tag forms, the name lookup through the stack of section
// values (a dotted name is tried whole against each level, innermost first), and the line
// rule (a line on which a section was entered and that printed nothing but spaces and tabs is
// dropped together with its line break). The parse errors, their texts and the places they
// name follow the same rules. page_render_test and web_unit_test hold these rules to the
// kainjow mustache library's output on the same templates and data.

namespace {

// One node of a compiled template; internal to this file.
struct Node {
  enum class Type : unsigned char { Text, Newline, Var, RawVar, Section, Inverted };
  Type type = Type::Text;
  std::string text;               // Text and Newline: the text; otherwise the tag name
  std::vector<std::string> path;  // the name split at '.'; empty for "."
  std::vector<Node> children;     // Section and Inverted
  // Section: its children are only text and the current value ("{{.}}", "{{{.}}}"), so an
  // item prints them in turn and touches neither the line state nor the name lookup.
  bool plainItems = false;
  // A plain section whose children hold the current value at most once prints each item as
  // itemBefore, the item's text (when it is one) as itemValue says, and itemAfter: the texts
  // of its children before and after that tag, joined.
  bool oneValue = false;
  enum class ItemValue : unsigned char { None, Escaped, Raw } itemValue = ItemValue::None;
  std::string itemBefore, itemAfter;
};

}  // namespace

struct Template::Compiled {
  std::vector<Node> nodes;
  TemplateFuncs funcs;
};

PageValue PageValue::Item(size_t i) const {
  if (texts) return Text(texts[i]);
  return source ? source->Item(i) : items[i];
}

const PageValue* PageValue::Field(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].name == name) return &fields[i].value;
  }
  return nullptr;
}

namespace {

// Sets a tag's name and its lookup path. "." is the current value (an empty path); any other
// name is split at each '.', an empty part kept as a name of its own, except that a name
// ending in '.' has no empty last part ("a." looks up "a").
void setName(Node& n, std::string name) {
  n.text = std::move(name);
  if (n.text == ".") return;
  size_t start = 0;
  do {
    const size_t dot = n.text.find('.', start);
    if (dot == std::string::npos) {
      n.path.push_back(n.text.substr(start));
      break;
    }
    n.path.push_back(n.text.substr(start, dot - start));
    start = dot + 1;
  } while (start < n.text.size());
}

// Why a template did not parse, and the byte offset of the tag at fault.
struct ParseError {
  std::string message;
  size_t offset = 0;
};

// A section tag met while parsing, in the order of the template.
struct SectionTag {
  std::string name;
  size_t offset;        // of its opening tag
  bool closed = false;  // by a closing tag of the same name
};

// Parses content into nodes; false with err set for a template that is not well formed or
// uses partials or delimiter changes. The first missing end delimiter or closing tag without
// an open section is reported where it is met; once the whole text is read, the first section
// (in the order of the text) that was never closed, or was closed under another name, is
// reported at its opening tag.
bool compileNodes(const std::string& in, std::vector<Node>& root, ParseError& err) {
  std::vector<std::vector<Node>*> open{&root};
  std::vector<SectionTag> sections;
  std::vector<size_t> openSections;  // indexes into sections, innermost last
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
    const size_t tagStart = i;
    size_t start = i + 2;
    const bool triple = i != size - 2 && in[start] == '{';
    if (triple) ++start;
    const char* endDelim = triple ? "}}}" : "}}";
    const size_t end = in.find(endDelim, start);
    if (end == std::string::npos) {
      err = {"Unclosed tag", tagStart};
      return false;
    }
    const std::string contents = std::string(ascii::TrimSpace(std::string_view(in).substr(start, end - start)));
    i = end + (triple ? 3 : 2);
    if (!contents.empty() && contents[0] == '=') {
      err = {"delimiter changes are not supported", tagStart};
      return false;
    }
    Node n;
    std::string name;
    if (triple) {
      n.type = Node::Type::RawVar;
      name = contents;
    } else if (contents.empty()) {
      n.type = Node::Type::Var;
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
          // Closes the innermost open section whatever its name; a wrong name shows once
          // the whole text is read.
          std::string closing = std::string(ascii::TrimSpace(std::string_view(contents).substr(1)));
          if (open.size() == 1) {
            err = {"Unopened section \"" + closing + "\"", tagStart};
            return false;
          }
          SectionTag& s = sections[openSections.back()];
          s.closed = s.name == closing;
          open.pop_back();
          openSections.pop_back();
          continue;
        }
        case '>':
          err = {"partials are not supported", tagStart};
          return false;
        default:
          n.type = Node::Type::Var;
          break;
      }
      name = n.type == Node::Type::Var
                 ? contents
                 : std::string(ascii::TrimSpace(std::string_view(contents).substr(1)));
    }
    setName(n, std::move(name));
    open.back()->push_back(std::move(n));
    if (open.back()->back().type == Node::Type::Section ||
        open.back()->back().type == Node::Type::Inverted) {
      openSections.push_back(sections.size());
      sections.push_back({open.back()->back().text, tagStart});
      open.push_back(&open.back()->back().children);
    }
  }
  flush();
  for (const SectionTag& s : sections) {
    if (!s.closed) {
      err = {"Unclosed section \"" + s.name + "\"", s.offset};
      return false;
    }
  }
  return true;
}

// Marks the sections whose items print plainly (Node::plainItems), throughout nodes.
void markPlainSections(std::vector<Node>& nodes) {
  for (Node& n : nodes) {
    if (n.children.empty()) continue;
    markPlainSections(n.children);
    if (n.type != Node::Type::Section) continue;
    n.plainItems = true;
    size_t values = 0;
    for (const Node& c : n.children) {
      const bool current =
          (c.type == Node::Type::Var || c.type == Node::Type::RawVar) && c.path.empty();
      if (c.type != Node::Type::Text && !current) n.plainItems = false;
      if (current) {
        ++values;
        n.itemValue = c.type == Node::Type::Var ? Node::ItemValue::Escaped : Node::ItemValue::Raw;
      } else {
        (values == 0 ? n.itemBefore : n.itemAfter) += c.text;
      }
    }
    n.oneValue = n.plainItems && values <= 1;
    if (!n.oneValue) {
      n.itemValue = Node::ItemValue::None;
      n.itemBefore.clear();
      n.itemAfter.clear();
    }
  }
}

// "template: NAME:LINE: message", the line counted from 1 at the offending tag.
std::string parseErrorMessage(const std::string& name, const std::string& content,
                              const ParseError& err) {
  size_t line = 1;
  for (size_t i = 0; i < err.offset && i < content.size(); ++i) line += content[i] == '\n';
  return "template: " + name + ":" + std::to_string(line) + ": " + err.message;
}

// The page as a render writes it: straight into the bytes of the string, which grows ahead of
// the writes, so that a write is a copy and a step of the end; the string is cut to what was
// written when the render ends.
class PageOut {
 public:
  explicit PageOut(std::string& s) : s_(s), size_(s.size()) { s_.resize(std::max(s_.capacity(), size_ + 64)); }
  ~PageOut() { s_.resize(size_); }
  PageOut(const PageOut&) = delete;
  PageOut& operator=(const PageOut&) = delete;

  size_t size() const { return size_; }
  const char* data() const { return s_.data(); }
  // Drops what was written from n on.
  void truncate(size_t n) { size_ = n; }
  [[gnu::always_inline]] void append(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    size_ += t.size();
  }
  void appendEscaped(std::string_view t) {
    char* at = room(text::htmlEscapedRoom(t.size()));
    size_ = static_cast<size_t>(text::writeHtmlEscaped(at, t) - s_.data());
  }

 private:
  // Where n more bytes may be written.
  char* room(size_t n) {
    if (s_.size() - size_ < n) [[unlikely]] grow(n);
    return s_.data() + size_;
  }
  [[gnu::noinline]] void grow(size_t n) { s_.resize(std::max(size_ + n, 2 * s_.size())); }
  std::string& s_;
  size_t size_;  // of what was written; the string's own size is the room
};

// One level of the stack of section values.
struct Frame {
  const PageValue* value;
  const Frame* up;
};

const char kLambdaAsVariable[] = "Lambda with render argument is not allowed for regular variables";

// Renders nodes onto the end of out, keeping the line state: the start of the current line in
// out and whether a section was entered on it.
//
// A failing tag (a function printed as a value) sets err and ends the run of nodes it is in,
// the page so far kept: the rest of the enclosing section's pass is skipped, the next list
// item and whatever follows the section are still rendered, and once err is set each
// function section ends its run too, after printing its function. A streamed page thus holds
// the same text whether or not it was cut short.
struct Renderer {
  Renderer(const TemplateFuncs& f, std::string& o) : funcs(f), out(o), lineStart(out.size()) {}
  const TemplateFuncs& funcs;
  PageOut out;
  size_t lineStart;
  bool sectionOnLine = false;
  std::string err;  // the first failure's message; empty while none

  // The value of a tag's name, or the template function it names when no value has it.
  const PageValue* lookup(const Node& n, const Frame* f, const TemplateFunc** fn) const {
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
      auto it = funcs.find(n.path[0]);
      if (it != funcs.end()) *fn = &it->second;
    }
    return nullptr;
  }

  static bool falsy(const PageValue& v) {
    return v.kind == PageValue::Kind::False || (v.kind == PageValue::Kind::List && v.count == 0);
  }

  void endLine(const std::string* nl) {
    bool blank = sectionOnLine;
    if (blank) {
      const char* p = out.data() + lineStart;
      const char* const end = out.data() + out.size();
      while (p != end && ascii::IsOws(*p)) ++p;
      blank = p == end;
    }
    if (blank) {
      out.truncate(lineStart);
    } else if (nl) {
      out.append(*nl);
    }
    lineStart = out.size();
    sectionOnLine = false;
  }

  void children(const Node& n, const PageValue* v, const Frame* f) {
    sectionOnLine = true;
    Frame fr{v, f};
    run(n.children, v ? &fr : f);
    sectionOnLine = true;
  }

  // A list section whose children are plain (Node::plainItems): what children() prints for
  // each item, without the frames and lookups.
  void plainList(const Node& n, const PageValue& list) {
    sectionOnLine = true;
    if (n.oneValue) {
      if (list.texts) {
        for (size_t i = 0; i < list.count; ++i) oneValueItem(n, list.texts[i]);
        return;
      }
      for (size_t i = 0; i < list.count; ++i) {
        // An item that is not text prints as an empty one: the value's tag prints nothing.
        const PageValue item = list.Item(i);
        oneValueItem(n, item.kind == PageValue::Kind::Text ? item.text : std::string_view());
      }
      return;
    }
    for (size_t i = 0; i < list.count; ++i) {
      const PageValue item = list.Item(i);
      for (const Node& c : n.children) {
        if (c.type == Node::Type::Text) {
          out.append(c.text);
        } else if (item.kind == PageValue::Kind::Text) {
          if (c.type == Node::Type::Var) {
            out.appendEscaped(item.text);
          } else {
            out.append(item.text);
          }
        }
      }
    }
  }

  // One text item of a plain section that holds the current value at most once.
  void oneValueItem(const Node& n, std::string_view item) {
    out.append(n.itemBefore);
    if (n.itemValue == Node::ItemValue::Escaped) {
      out.appendEscaped(item);
    } else if (n.itemValue == Node::ItemValue::Raw) {
      out.append(item);
    }
    out.append(n.itemAfter);
  }

  void run(const std::vector<Node>& nodes, const Frame* f) {
    for (const Node& n : nodes) {
      const TemplateFunc* fn = nullptr;
      switch (n.type) {
        case Node::Type::Text:
          out.append(n.text);
          break;
        case Node::Type::Newline:
          endLine(&n.text);
          break;
        case Node::Type::Var:
        case Node::Type::RawVar:
          if (const PageValue* v = lookup(n, f, &fn)) {
            if (v->kind != PageValue::Kind::Text) break;
            if (n.type == Node::Type::Var) {
              out.appendEscaped(v->text);
            } else {
              out.append(v->text);
            }
          } else if (fn) {
            if (err.empty()) err = kLambdaAsVariable;
            return;
          }
          break;
        case Node::Type::Section:
          if (const PageValue* v = lookup(n, f, &fn)) {
            if (falsy(*v)) break;
            if (v->kind == PageValue::Kind::List && n.plainItems) {
              plainList(n, *v);
            } else if (v->kind == PageValue::Kind::List && !v->items) {
              for (size_t i = 0; i < v->count; ++i) {
                const PageValue item = v->Item(i);
                children(n, &item, f);
              }
            } else if (v->kind == PageValue::Kind::List) {
              for (size_t i = 0; i < v->count; ++i) children(n, &v->items[i], f);
            } else {
              children(n, v, f);
            }
          } else if (fn) {
            // The function of the section's own rendering, on a fresh line state; a section
            // that fails gives the function empty text.
            std::string inner;
            {
              Renderer r{funcs, inner};
              r.run(n.children, f);
              r.endLine(nullptr);
              if (!r.err.empty()) {
                if (err.empty()) err = std::move(r.err);
                r.out.truncate(0);
              }
            }
            out.appendEscaped((*fn)(inner));
            if (!err.empty()) return;
          }
          break;
        case Node::Type::Inverted: {
          const PageValue* v = lookup(n, f, &fn);
          if ((v && !falsy(*v)) || (!v && fn)) break;
          children(n, v, f);
          break;
        }
      }
    }
  }
};

}  // namespace

Result<std::shared_ptr<Template>> Template::Parse(std::string name, const std::string& content,
                                                  TemplateFuncs funcs) {
  auto compiled = std::make_shared<Compiled>();
  compiled->funcs = std::move(funcs);
  ParseError err;
  if (!compileNodes(content, compiled->nodes, err)) {
    return {nullptr, Error(parseErrorMessage(name, content, err))};
  }
  markPlainSections(compiled->nodes);
  std::shared_ptr<Template> t(new Template(std::move(name)));
  t->compiled_ = std::move(compiled);
  return {t, {}};
}

Error Template::Render(const PageValue& data, std::string& out) const {
  Renderer r{compiled_->funcs, out};
  const Frame root{&data, nullptr};
  r.run(compiled_->nodes, &root);
  r.endLine(nullptr);
  if (!r.err.empty()) return Error("template: " + name_ + ": " + r.err);
  return {};
}

Result<std::string> Template::RenderToString(const PageValue& data, size_t sizeClass) const {
  std::atomic<size_t>& hint = sizeHints_[std::min(sizeClass, kSizeClasses - 1)];
  std::string buf;
  buf.reserve(hint.load(std::memory_order_relaxed) + 256);
  if (Error err = Render(data, buf)) return {{}, err};
  hint.store(buf.size(), std::memory_order_relaxed);
  return {std::move(buf), {}};
}

}  // namespace merovane
