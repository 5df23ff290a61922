// The compiled templates render page data exactly as kainjow renders the same template text
// and data: every case renders once through our engine and once through kainjow (the oracle
// in template_oracle_test_util.h), and the pages and errors must be equal byte for byte, both
// the whole page of RenderToString and the streamed page Render leaves after a failure.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "merovane/bindata.h"
#include "merovane/init.h"
#include "merovane/template_oracle_test_util.h"

namespace merovane {
namespace {

using Data = PageData;

// Short builders for text and boolean values keep the page data tables compact.
PageValue T(std::string_view s) { return PageValue::Text(s); }
PageValue B(bool b) { return PageValue::Bool(b); }

// A report object as the pages read it: IdURL repeats the id. Exactly one of the three flags is
// true when type is table, progress or ratio, and none otherwise, so the type "nope" below sets
// all three false.
PageValue report(Data& d, std::string_view id, std::string_view name, std::string_view type,
                 std::string_view query) {
  return d.object({{"Id", T(id)},
                   {"IdURL", T(id)},
                   {"Name", T(name)},
                   {"Type", T(type)},
                   {"Query", T(query)},
                   {"IsTable", B(type == "table")},
                   {"IsProgress", B(type == "progress")},
                   {"IsRatio", B(type == "ratio")}});
}

// t, parsed from content, renders v as kainjow renders content with v.
void expectSame(const Template& t, const std::string& content, const PageValue& v,
                const std::string& label) {
  // The oracle gives the page and the error message for the same template name, text and data; an
  // empty error string means success.
  const KainjowPage want = kainjowRender(t.Name(), content, v);
  auto whole = t.RenderToString(v);
  EXPECT_EQ(whole.err.message(), want.err) << label;
  // On failure RenderToString returns no page at all, while the oracle's page holds what was
  // written before the failure.
  EXPECT_EQ(whole.value, want.err.empty() ? want.page : "") << label;
  // Render appends, starting a line of its own at the end of what out holds.
  std::string streamed = "<<";
  const Error err = t.Render(v, streamed);
  EXPECT_EQ(err.message(), want.err) << label;
  EXPECT_EQ(streamed, "<<" + want.page) << label;
}

// Reads a built-in page file so the oracle renders the very text the compiled templates came from.
std::string asset(const char* path) {
  auto r = Asset(path);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

// A list whose items are made when asked, as the table page's rows and cells are.
struct MadeList final : PageList {
  explicit MadeList(std::vector<PageValue> v) : items(std::move(v)) {}
  PageValue Item(size_t i) const override { return items[i]; }
  PageValue value() const { return PageValue::List(this, items.size()); }
  std::vector<PageValue> items;
};

class PageRender : public ::testing::Test {
 protected:
  // The four pages are compiled once for the suite and shared, only read, by every test, including
  // the threads of ConcurrentRendersAgree.
  static void SetUpTestSuite() {
    auto compiled = initWebTemplates();
    ASSERT_FALSE(compiled.err) << compiled.err.message();
    pages_ = compiled.value;
  }
  static inline PageSet pages_;
};

TEST_F(PageRender, BuiltInPagesMatchKainjow) {
  Data d;
  // A script nonce as the handlers make them: base64, "+" and "/" included, printed as it is.
  const PageValue kNonce = T("q+3/Zk0aB9xYwT1uV7rS2pLm");
  const PageValue none = d.object({{"Reports", d.list({})}});
  // Report names with every character that HTML escaping touches, a whitespace-only name, an
  // unknown type and an empty query.
  const PageValue some = d.object({{"Reports", d.list({report(d, "1f", "A<1> & 'b'+\"c\"", "ratio", "q"),
                                                       report(d, "2e", "  ", "nope", ""),
                                                       report(d, "3", "t", "table", "x")})}});

  // Table data with a repeated column name, a header that needs escapes, empty cells, a cell
  // holding a NUL byte and the text <nil>.
  const PageValue tableResult = d.object(
      {{"RowCount", T("3")},
       {"Columns", d.list({T("n"), T("h<>"), T("n")})},
       {"Rows", d.list({d.object({{"Cells", d.list({T("1"), T("a&b"), T("1")})}}),
                        d.object({{"Cells", d.list({T(""), T(std::string_view("\0x", 2)), T("")})}}),
                        d.object({{"Cells", d.list({T("<nil>"), T(" "), T("3")})}})})}});
  // A result with a column but no rows, to render the empty table body.
  const PageValue emptyResult = d.object(
      {{"RowCount", T("0")}, {"Columns", d.list({T("x")})}, {"Rows", d.list({})}});
  const PageValue showTable = d.object({{"Nonce", kNonce},
                                        {"Report", report(d, "3", "t", "table", "x")},
                                        {"HasError", B(false)},
                                        {"Result", tableResult}});
  const PageValue showEmpty = d.object({{"Nonce", kNonce},
                                        {"Report", report(d, "3", "t", "table", "x")},
                                        {"HasError", B(false)},
                                        {"Result", emptyResult}});
  const PageValue showError = d.object({{"Nonce", kNonce},
                                        {"Report", report(d, "4", "e", "progress", "y")},
                                        {"HasError", B(true)},
                                        {"Error", T("pq: relation \"x\" does not exist")}});
  const PageValue showRatio = d.object({{"Nonce", kNonce},
                                        {"Report", report(d, "5", "r", "ratio", "z")},
                                        {"HasError", B(false)},
                                        {"Result", emptyResult},
                                        {"ShowChart", B(true)},
                                        {"TypeJSON", T("\"ratio\"")},
                                        {"DataJSON", T("{\"columns\":[\"a\"],\"rows\":null}")}});
  const PageValue showProgress = d.object({{"Nonce", kNonce},
                                           {"Report", report(d, "6", "p", "progress", "z")},
                                           {"HasError", B(false)},
                                           {"Result", tableResult},
                                           {"ShowChart", B(true)},
                                           {"TypeJSON", T("\"progress\"")},
                                           {"DataJSON", T("null")}});
  // A new report: every field empty, no error, not in edit mode.
  const PageValue editNew = d.object({{"Nonce", kNonce},
                                      {"Report", report(d, "", "", "", "")},
                                      {"Error", T("")},
                                      {"HasError", B(false)},
                                      {"IsEdit", B(false)}});
  // An existing report whose name needs escaping, whose query starts with a line break, and which
  // shows an error.
  const PageValue editOld = d.object({{"Nonce", kNonce},
                                      {"Report", report(d, "7", "n<", "table", "\nSELECT 1")},
                                      {"Error", T("'name' is empty")},
                                      {"HasError", B(true)},
                                      {"IsEdit", B(true)}});

  const std::string list = asset("bindata/report_list.html");
  const std::string show = asset("bindata/report_show.html");
  const std::string edit = asset("bindata/report_edit.html");
  const std::string error = asset("bindata/error.html");
  // Each case binds a compiled page to the file text it came from, so both engines render
  // identical template text.
  const struct {
    const char* label;
    const std::shared_ptr<const Template>& tpl;
    const std::string& content;
    PageValue data;
  } cases[] = {
      {"list, empty", pages_.tplReportList, list, none},
      {"list, three", pages_.tplReportList, list, some},
      {"show, table", pages_.tplReportShow, show, showTable},
      {"show, no rows", pages_.tplReportShow, show, showEmpty},
      {"show, error", pages_.tplReportShow, show, showError},
      {"show, ratio", pages_.tplReportShow, show, showRatio},
      {"show, progress", pages_.tplReportShow, show, showProgress},
      {"edit, new", pages_.tplReportEdit, edit, editNew},
      {"edit, existing with error", pages_.tplReportEdit, edit, editOld},
      {"error page", pages_.tplError, error, T("Report <not> found")},
      {"error page, quotes and line breaks", pages_.tplError, error, T("a \"b\"\n'c' & d\r\n")},
  };
  // Every built-in page is checked with several data shapes, including the error page with text
  // data rather than an object.
  for (const auto& c : cases) expectSame(*c.tpl, c.content, c.data, c.label);

  // The table page with its rows and cells made item by item, as the handler gives them.
  const MadeList cells1({T("1"), T("a&b"), T("1")}), cells2({T(""), T(std::string_view("\0x", 2)), T("")});
  // The same cells as the first two rows above, served through MadeList, so RowCount here is 2
  // rather than 3.
  const MadeList rows({d.object({{"Cells", cells1.value()}}), d.object({{"Cells", cells2.value()}})});
  const PageValue madeResult =
      d.object({{"RowCount", T("2")}, {"Columns", d.list({T("n"), T("h<>"), T("n")})}, {"Rows", rows.value()}});
  expectSame(*pages_.tplReportShow, show,
             d.object({{"Nonce", kNonce},
                       {"Report", report(d, "3", "t", "table", "x")},
                       {"HasError", B(false)},
                       {"Result", madeResult}}),
             "show, table made item by item");
}

TEST_F(PageRender, TemplateFormsMatchKainjow) {
  Data d;
  const PageValue inner = d.object({{"Name", T("inner")}, {"Flag", B(true)}});
  // Data with every kind the forms need: escaped text, booleans, an empty list, an empty text, a
  // text list, objects with and without a shared name, and a nested object for dotted names.
  const PageValue data = d.object({
      {"Name", T("a&b")},
      {"Type", T("progress")},
      {"Yes", B(true)},
      {"No", B(false)},
      {"Empty", d.list({})},
      {"Blank", T("")},
      {"Items", d.list({T("x"), T("<y>")})},
      {"Objs", d.list({inner, d.object({{"Other", T("o")}})})},
      {"Inner", inner},
  });
  const struct {
    const char* label;
    std::string tpl;
  } cases[] = {
      {"escaping forms", "{{Name}}|{{{Name}}}|{{&Name}}|{{ Name }}|{{missing}}|{{Yes}}|{{Items}}"},
      {"standalone section lines", "a\n{{#Yes}}\nb\n{{/Yes}}\nc\n"},
      {"skipped section lines", "a\n{{#No}}\nb\n{{/No}}\nc\n  {{^No}}  \nd\n  {{/No}}\n"},
      {"inverted forms", "{{^No}}1{{/No}}{{^Yes}}2{{/Yes}}{{^Empty}}3{{/Empty}}{{^gone}}4{{/gone}}"
                         "{{^Items}}5{{/Items}}{{^Blank}}6{{/Blank}}{{^No}}[{{.}}]{{/No}}"},
      {"lists and dot", "{{#Items}}\n<{{.}}>\n{{/Items}}\n{{#Empty}}never{{/Empty}}"},
      {"objects and outer names", "{{#Objs}}{{Name}}/{{Other}}/{{Type}};{{/Objs}}"},
      {"dotted names", "{{Inner.Name}}|{{Inner.Flag}}|{{Inner.None}}|"
                       "{{#Objs}}{{Inner.Name}}{{/Objs}}|{{#Inner.Flag}}f{{/Inner.Flag}}"},
      {"text sections", "{{#Name}}[{{.}}]{{/Name}}{{#Blank}}b{{/Blank}}"},
      {"function sections", "<{{#reportTypeToClass}}{{Type}}{{/reportTypeToClass}}>"
                            "<{{#reportTypeToClass}}{{#Yes}}ratio{{/Yes}}{{/reportTypeToClass}}>"
                            "{{^reportTypeToClass}}hidden{{/reportTypeToClass}}"},
      {"function section on its own lines", "a\n{{#reportTypeToClass}}\nratio\n{{/reportTypeToClass}}\nb"},
      {"function as a variable", "x{{reportTypeToClass}}y"},
      {"comments", "a\n  {{! note }}\nb{{!x}}c\n"},
      {"carriage returns", "a\r\n{{#Yes}}\r\nb\r{{/Yes}}\r\nc\r"},
      {"whitespace-only lines", "{{#Yes}} \t {{/Yes}}\n \t\n{{#Yes}}x{{/Yes}}  \n"},
      {"last line without break", "a\n  {{#Yes}}  {{/Yes}}  "},
      {"empty names", "{{}}|{{ }}|{{{}}}|{{{ }}}|{{&}}|{{#}}x{{/}}|{{^}}y{{/}}|{{^ }}z{{/ }}"},
      {"odd dotted names", "{{Name.}}|{{.Name}}|{{Inner..Name}}|{{..}}|{{#Inner.}}{{Name}}{{/Inner.}}|"
                           "{{#reportTypeToClass.}}{{Type}}{{/reportTypeToClass.}}"},
      {"tag-like text", "{{{#Name}}}|{{{/Name}}}|{{{>Name}}}|a}}b|{{Name}}}|{"},
      {"list section failing on its first item", "a{{#Items}}<{{.}}{{reportTypeToClass}}>{{/Items}}b\nc"},
      {"failure, then a function section",
       "{{#Yes}}1{{reportTypeToClass}}2{{/Yes}}3{{#reportTypeToClass}}ratio{{/reportTypeToClass}}4\n5"},
      {"failure inside a function section",
       "<{{#reportTypeToClass}}x{{reportTypeToClass}}{{/reportTypeToClass}}>\nz"},
      {"failure on a section's own line", "a\n  {{#Yes}}{{reportTypeToClass}}{{/Yes}}  \nb"},
      {"failure inside an inverted section", "{{^No}}p{{reportTypeToClass}}q{{/No}}r\n"},
      {"dotted function name as a variable", "x{{reportTypeToClass.}}y"},
  };
  // Each template is parsed with tplFuncs, so reportTypeToClass is a function. Using it as a plain
  // variable makes rendering fail, and the failure cases use that to stop a render part-way and
  // compare the partial pages.
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tpl, tplFuncs());
    ASSERT_FALSE(t.err) << c.label << ": " << t.err.message();
    // Parsing must succeed, while rendering may fail as long as the oracle fails with the same
    // message and partial page.
    expectSame(*t.value, c.tpl, data, c.label);
  }
}

// Lists made item by item render as kainjow renders the same items, through every section
// form, and sections whose items print only text and the current value ("{{.}}", "{{{.}}}")
// print what the general rules print, whatever the items hold.
TEST_F(PageRender, ListsMadeItemByItemMatchKainjow) {
  Data d;
  // mixed holds one value of each kind, including an object, a nested list and a text with a NUL
  // byte, so sections over it meet every item type.
  const PageValue obj = d.object({{"Name", T("in<ner>")}, {"Flag", B(true)}});
  const std::vector<PageValue> mixed = {T("x"),      T("<y> & 'z'"), T(""),  B(true),
                                        B(false),    obj,            d.list({T("n")}),
                                        T(std::string_view("a\0b", 3))};
  const MadeList made(mixed);
  const MadeList none({});
  const MadeList cells1({T("1"), T("a&b"), T("1")});
  const MadeList cells2({T(""), T("<nil>"), T(" ")});
  const MadeList rows({d.object({{"Cells", cells1.value()}}), d.object({{"Cells", cells2.value()}})});
  const MadeList objs({obj, d.object({{"Other", T("o")}})});
  // Every template renders once over plain lists and once over the MadeList forms; both runs are
  // compared against the oracle, so the two list forms must render alike.
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "made item by item" : "arrays");
    const PageValue data = d.object({
        {"Type", T("table")},
        {"Mixed", lazy ? made.value() : d.list(mixed)},
        {"None", lazy ? none.value() : d.list({})},
        {"Rows", lazy ? rows.value() : d.list({d.object({{"Cells", d.list(cells1.items)}}),
                                               d.object({{"Cells", d.list(cells2.items)}})})},
        {"Objs", lazy ? objs.value() : d.list(objs.items)},
    });
    const struct {
      const char* label;
      std::string tpl;
    } cases[] = {
        {"plain items", "<{{#Mixed}}[{{.}}]{{/Mixed}}>"},
        {"plain raw items", "<{{#Mixed}}{{{.}}}|{{&.}}|{{/Mixed}}>"},
        {"plain items, text only", "{{#Mixed}}-{{/Mixed}}"},
        {"plain items on their own line", "a\n  {{#Mixed}}{{.}}{{/Mixed}}  \nb\n{{#None}}{{.}}{{/None}}\nc"},
        {"blank plain items on a line", "a\n {{#Mixed}} {{/Mixed}}\t\nb"},
        {"items with line breaks", "{{#Mixed}}\n<{{.}}>\n{{/Mixed}}\n"},
        {"items read by name", "{{#Mixed}}{{Name}}/{{Type}};{{/Mixed}}"},
        {"empty and inverted", "{{#None}}never{{/None}}{{^None}}none{{/None}}{{^Mixed}}x{{/Mixed}}"},
        {"nested rows and cells",
         "<tbody>\n{{#Rows}}\n  <tr>{{#Cells}}<td>{{.}}</td>{{/Cells}}</tr>\n{{/Rows}}\n</tbody>"},
        {"cells from outer rows", "{{#Rows}}{{#Cells}}{{Type}}{{.}}{{/Cells}}|{{/Rows}}"},
        {"a list in a list", "{{#Rows}}{{#Rows}}{{#Cells}}{{.}}{{/Cells}};{{/Rows}}|{{/Rows}}"},
        {"objects", "{{#Objs}}{{Name}}{{#Flag}}!{{/Flag}}{{Other}}{{/Objs}}"},
        {"a list printed as a value", "{{Mixed}}|{{{None}}}|{{Rows.Cells}}"},
        {"failure in a plain-looking list",
         "a{{#Mixed}}<{{.}}{{reportTypeToClass}}>{{/Mixed}}b\nc"},
    };
    for (const auto& c : cases) {
      auto t = Template::Parse("t", c.tpl, tplFuncs());
      ASSERT_FALSE(t.err) << c.label << ": " << t.err.message();
      expectSame(*t.value, c.tpl, data, c.label);
    }
  }
}

// Lists of texts render as kainjow renders the same texts as a list of text values: through
// every section form, with items that need escaping, empty and NUL-holding texts, texts long
// enough to outgrow the page buffer many times over, and sections whose items print the
// current value once, twice, raw, or not at all.
TEST_F(PageRender, TextListsMatchKainjow) {
  Data d;
  // Each of the 40000 ampersands escapes to &amp;, so one such item prints 200000 bytes; huge
  // holds two, and a section over it prints 200000 + 5000 + 8 + 200000 = 405008 bytes.
  const std::string big(40000, '&');
  const std::string longPlain(5000, 'x');
  const std::vector<std::string_view> cells1 = {"1", "a&b", "1", "<nil>"};
  // Texts with both quote kinds, plus signs, a lone space and an embedded NUL byte, each of which
  // must come out as the oracle escapes it.
  const std::vector<std::string_view> cells2 = {"", "'q' \"r\" +s+", " ",
                                                std::string_view("a\0b", 3)};
  const std::vector<std::string_view> huge = {big, longPlain, "tail<", big};
  const std::vector<std::string_view> none;
  // Three rows, each with its cells as a text list; the third row holds huge, so the table body
  // case also prints the large texts.
  const PageValue rows[] = {
      d.object({{"Cells", PageValue::TextList(cells1.data(), cells1.size())}}),
      d.object({{"Cells", PageValue::TextList(cells2.data(), cells2.size())}}),
      d.object({{"Cells", PageValue::TextList(huge.data(), huge.size())}}),
  };
  // None is a text list of zero items, for the empty and inverted sections.
  const PageValue data = d.object({
      {"Type", T("table")},
      {"Rows", PageValue::List(rows, 3)},
      {"Cells", PageValue::TextList(cells1.data(), cells1.size())},
      {"Huge", PageValue::TextList(huge.data(), huge.size())},
      {"None", PageValue::TextList(none.data(), 0)},
  });
  const struct {
    const char* label;
    std::string tpl;
  } cases[] = {
      {"the table body",
       "<tbody>\n{{#Rows}}\n  <tr>{{#Cells}}<td>{{.}}</td>{{/Cells}}</tr>\n{{/Rows}}\n</tbody>\n"},
      {"raw items", "{{#Cells}}<{{{.}}}|{{&.}}>{{/Cells}}"},
      {"the value once, raw", "{{#Huge}}[{{{.}}}]{{/Huge}}"},
      {"the value twice", "{{#Cells}}{{.}}={{.}};{{/Cells}}"},
      {"no value", "{{#Cells}}-{{/Cells}}|{{#Cells}}{{/Cells}}|"},
      {"only the value", "{{#Huge}}{{.}}{{/Huge}}"},
      {"items read by name", "{{#Cells}}{{Type}}:{{.}};{{/Cells}}"},
      {"items through a function", "{{#Cells}}{{#reportTypeToClass}}{{.}}{{/reportTypeToClass}}{{/Cells}}"},
      {"empty and inverted",
       "{{#None}}never{{/None}}{{^None}}none{{/None}}{{^Cells}}x{{/Cells}}{{#None}}{{.}}{{/None}}"},
      {"items with line breaks", "a\n{{#Cells}}\n  <{{.}}>\n{{/Cells}}\n  {{#None}}{{.}}{{/None}}  \nb"},
      {"blank items on a line", "a\n {{#Cells}} {{/Cells}}\t\nb"},
      {"a list printed as a value", "{{Cells}}|{{{None}}}|{{Rows.Cells}}"},
      {"failure among the items", "a{{#Cells}}<{{.}}{{reportTypeToClass}}>{{/Cells}}b\nc"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tpl, tplFuncs());
    ASSERT_FALSE(t.err) << c.label << ": " << t.err.message();
    expectSame(*t.value, c.tpl, data, c.label);
  }
}

TEST_F(PageRender, FunctionAsVariableFailsWithTemplateName) {
  // The page ends with a function used as a variable, so rendering fails after the leading text
  // has been written.
  const std::string content = "<!DOCTYPE html>partial {{reportTypeToClass}}";
  auto t = Template::Parse("report_list", content, tplFuncs());
  ASSERT_FALSE(t.err);
  Data d;
  auto out = t.value->RenderToString(d.object({}));
  // The message carries the name given to Parse.
  EXPECT_EQ(out.err.message(),
            "template: report_list: Lambda with render argument is not allowed for regular "
            "variables");
  EXPECT_EQ(out.value, "");
  // The error page's form: text data, and the page up to the failing tag kept.
  std::string page;
  // Render keeps what it wrote before the failing tag and reports the same error as
  // RenderToString.
  const Error err = t.value->Render(T("Report not found"), page);
  EXPECT_EQ(err.message(), out.err.message());
  EXPECT_EQ(page, "<!DOCTYPE html>partial ");
  // The oracle fails the same way with text data, giving the same message and the same partial
  // page.
  expectSame(*t.value, content, T("Report not found"), "error page data");
}

TEST_F(PageRender, ConcurrentRendersAgree) {
  Data d;
  std::vector<PageValue> items;
  // Fifty reports, each with a name that needs escaping.
  for (int i = 0; i < 50; ++i) items.push_back(report(d, "id", "name & co", "table", "q"));
  const PageValue data = d.object({{"Reports", d.list(items)}});
  const std::string want = kainjowRender("report_list", asset("bindata/report_list.html"), data).page;
  // Checks the oracle's page itself: without the escaped ampersand, equal pages would not show
  // that escaping ran.
  ASSERT_NE(want.find("name &amp; co"), std::string::npos) << want;
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Each thread renders the shared template fifty times into its own string; only the last
    // render is kept and compared.
    threads.emplace_back([&g, &data] {
      for (int i = 0; i < 50; ++i) g = pages_.tplReportList->RenderToString(data).value;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace merovane
