#pragma once
// The page template engine: logic-less templates in the mustache syntax, compiled once and
// rendered straight from page data that points into the handler's own records.
//
// Thread-safety: a Template is immutable once parsed and may be rendered by any number of
// threads at once (a render writes nothing shared but the template's atomic size hints).

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane {

// The functions a template may call as sections: function name to function (text in, text
// out).
using TemplateFunc = std::function<std::string(std::string_view)>;
using TemplateFuncs = std::map<std::string, TemplateFunc>;

struct PageField;
struct PageValue;

// The items of a list made when the template reaches them, so that long lists (the rows and
// cells of a table) need no array of values built before the page renders. Item(i) may be
// asked for in any order and more than once; what it refers to lives as long as the list.
class PageList {
 public:
  virtual PageValue Item(size_t i) const = 0;

 protected:
  ~PageList() = default;
};

// Page data walked directly by a compiled template. A value only refers to text, items and
// fields owned elsewhere (the handler's records and buffers), so building the data of a page
// copies no text and the whole tree lives no longer than one render.
struct PageValue {
  enum class Kind : unsigned char { False, True, Text, List, Object };
  Kind kind = Kind::False;
  std::string_view text;            // Text
  const PageValue* items = nullptr;  // List of an array
  const PageField* fields = nullptr;  // Object
  size_t count = 0;                  // items or fields
  const PageList* source = nullptr;  // List made item by item (items is then null)
  const std::string_view* texts = nullptr;  // List of texts (items and source are then null)

  static PageValue Bool(bool b) {
    return {b ? Kind::True : Kind::False, {}, nullptr, nullptr, 0, nullptr, nullptr};
  }
  static PageValue Text(std::string_view s) {
    return {Kind::Text, s, nullptr, nullptr, 0, nullptr, nullptr};
  }
  static PageValue List(const PageValue* items, size_t n) {
    return {Kind::List, {}, items, nullptr, n, nullptr, nullptr};
  }
  static PageValue List(const std::vector<PageValue>& items) {
    return List(items.data(), items.size());
  }
  // A list of n items that source makes when asked.
  static PageValue List(const PageList* source, size_t n) {
    return {Kind::List, {}, nullptr, nullptr, n, source, nullptr};
  }
  // A list of n texts, as a list of Text values of them would be; the cheapest list to
  // render, as a section prints its texts without making a value of each.
  static PageValue TextList(const std::string_view* texts, size_t n) {
    return {Kind::List, {}, nullptr, nullptr, n, nullptr, texts};
  }
  static PageValue Object(const PageField* fields, size_t n) {
    return {Kind::Object, {}, nullptr, fields, n, nullptr, nullptr};
  }
  // The field called name of an object; nullptr for a missing field or a non-object.
  const PageValue* Field(std::string_view name) const;
  // Item i (below count) of a list.
  PageValue Item(size_t i) const;
};

struct PageField {
  std::string_view name;
  PageValue value;
};

// A compiled page template, in the mustache syntax without partials and delimiter changes.
// Values printed with {{name}} are HTML-escaped with the page escaping rules
// (text::htmlEscape); {{{name}}} prints text that is already safe for its place (the chart
// data JSON). Each function given to Parse is available as a section, below every data level
// in the name lookup: {{#reportTypeToClass}}{{{Type}}}{{/reportTypeToClass}} prints the
// function of the section's rendered text, escaped. Printing a function as a value is a
// render error.
class Template {
 public:
  // Parses and compiles content, with funcs as its functions (kept by the template); a parse
  // error reads "template: NAME:LINE: message".
  static Result<std::shared_ptr<Template>> Parse(std::string name, const std::string& content,
                                                 TemplateFuncs funcs);

  const std::string& Name() const { return name_; }

  // Renders data, appending the page to out. On a render error ("template: NAME: message")
  // out still holds what was rendered around the failing tag, as a streamed page would.
  // Safe to call concurrently.
  Error Render(const PageValue& data, std::string& out) const;
  // Renders data into a new string (the page buffer); the page, or the render error alone.
  // The buffer is sized by the last page rendered with the same sizeClass (below
  // kSizeClasses; larger ones share the last), so that callers whose pages differ in size
  // (a table and a chart) give each kind its own class. Safe to call concurrently.
  static constexpr size_t kSizeClasses = 4;
  Result<std::string> RenderToString(const PageValue& data, size_t sizeClass = 0) const;

  struct Compiled;

 private:
  explicit Template(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::shared_ptr<const Compiled> compiled_;  // set by Parse, never null afterwards
  // The size of the last page rendered in each size class, to size the next page buffer of
  // the class in one allocation.
  mutable std::atomic<size_t> sizeHints_[kSizeClasses] = {};
};

}  // namespace merovane
