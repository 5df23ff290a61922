// The compiled templates render page data exactly as kainjow renders the same data: every case
// renders once from the compiled form and once through kainjow (toMustacheData), and the two
// outputs (or errors) must be equal byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "merovane/init.h"

namespace merovane {
namespace {

// Builds page data that owns its arrays; values point into the nodes, so a Data is not moved
// after it is built.
struct Data {
  std::vector<std::unique_ptr<std::vector<PageValue>>> lists;
  std::vector<std::unique_ptr<std::vector<PageField>>> objects;

  PageValue list(std::vector<PageValue> items) {
    lists.push_back(std::make_unique<std::vector<PageValue>>(std::move(items)));
    return PageValue::List(*lists.back());
  }
  PageValue object(std::vector<PageField> fields) {
    objects.push_back(std::make_unique<std::vector<PageField>>(std::move(fields)));
    return PageValue::Object(objects.back()->data(), objects.back()->size());
  }
};

PageValue T(std::string_view s) { return PageValue::Text(s); }
PageValue B(bool b) { return PageValue::Bool(b); }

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

void expectSame(const Template& t, const PageValue& v, const std::string& label) {
  auto fast = t.RenderToString(v);
  auto slow = t.RenderToString(toMustacheData(v));
  EXPECT_EQ(fast.err.message(), slow.err.message()) << label;
  EXPECT_EQ(fast.value, slow.value) << label;
}

class PageRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initWebTemplates()); }
};

TEST_F(PageRender, BuiltInPagesMatchKainjow) {
  Data d;
  const PageValue none = d.object({{"Reports", d.list({})}});
  const PageValue some = d.object({{"Reports", d.list({report(d, "1f", "A<1> & 'b'+\"c\"", "ratio", "q"),
                                                       report(d, "2e", "  ", "nope", ""),
                                                       report(d, "3", "t", "table", "x")})}});

  const PageValue tableResult = d.object(
      {{"RowCount", T("3")},
       {"Columns", d.list({T("n"), T("h<>"), T("n")})},
       {"Rows", d.list({d.object({{"Cells", d.list({T("1"), T("a&b"), T("1")})}}),
                        d.object({{"Cells", d.list({T(""), T(std::string_view("\0x", 2)), T("")})}}),
                        d.object({{"Cells", d.list({T("<nil>"), T(" "), T("3")})}})})}});
  const PageValue emptyResult = d.object(
      {{"RowCount", T("0")}, {"Columns", d.list({T("x")})}, {"Rows", d.list({})}});
  const PageValue showTable = d.object({{"Report", report(d, "3", "t", "table", "x")},
                                        {"HasError", B(false)},
                                        {"Result", tableResult}});
  const PageValue showEmpty = d.object({{"Report", report(d, "3", "t", "table", "x")},
                                        {"HasError", B(false)},
                                        {"Result", emptyResult}});
  const PageValue showError = d.object({{"Report", report(d, "4", "e", "progress", "y")},
                                        {"HasError", B(true)},
                                        {"Error", T("pq: relation \"x\" does not exist")}});
  const PageValue showRatio = d.object({{"Report", report(d, "5", "r", "ratio", "z")},
                                        {"HasError", B(false)},
                                        {"Result", emptyResult},
                                        {"ShowChart", B(true)},
                                        {"TypeJSON", T("\"ratio\"")},
                                        {"DataJSON", T("{\"columns\":[\"a\"],\"rows\":null}")}});
  const PageValue showProgress = d.object({{"Report", report(d, "6", "p", "progress", "z")},
                                           {"HasError", B(false)},
                                           {"Result", tableResult},
                                           {"ShowChart", B(true)},
                                           {"TypeJSON", T("\"progress\"")},
                                           {"DataJSON", T("null")}});
  const PageValue editNew = d.object({{"Report", report(d, "", "", "", "")},
                                      {"Error", T("")},
                                      {"HasError", B(false)},
                                      {"IsEdit", B(false)}});
  const PageValue editOld = d.object({{"Report", report(d, "7", "n<", "table", "\nSELECT 1")},
                                      {"Error", T("'name' is empty")},
                                      {"HasError", B(true)},
                                      {"IsEdit", B(true)}});

  const struct {
    const char* label;
    const std::shared_ptr<const Template>& tpl;
    PageValue data;
  } cases[] = {
      {"list, empty", tplReportList, none},
      {"list, three", tplReportList, some},
      {"show, table", tplReportShow, showTable},
      {"show, no rows", tplReportShow, showEmpty},
      {"show, error", tplReportShow, showError},
      {"show, ratio", tplReportShow, showRatio},
      {"show, progress", tplReportShow, showProgress},
      {"edit, new", tplReportEdit, editNew},
      {"edit, existing with error", tplReportEdit, editOld},
      {"error page", tplError, T("Report <not> found")},
  };
  for (const auto& c : cases) expectSame(*c.tpl, c.data, c.label);
}

TEST_F(PageRender, TemplateFormsMatchKainjow) {
  Data d;
  const PageValue inner = d.object({{"Name", T("inner")}, {"Flag", B(true)}});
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
      {"partial (rendered by kainjow)", "a{{>part}}b{{Name}}"},
      {"delimiter change (rendered by kainjow)", "{{=<% %>=}}<%Name%>"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tpl);
    ASSERT_FALSE(t.err) << c.label << ": " << t.err.message();
    expectSame(*t.value, data, c.label);
  }
}

TEST_F(PageRender, FunctionAsVariableFailsWithTemplateName) {
  auto t = Template::Parse("report_list", "<!DOCTYPE html>partial {{reportTypeToClass}}");
  ASSERT_FALSE(t.err);
  Data d;
  auto out = t.value->RenderToString(d.object({}));
  EXPECT_EQ(out.err.message(),
            "template: report_list: Lambda with render argument is not allowed for regular "
            "variables");
}

TEST_F(PageRender, ConcurrentRendersAgree) {
  Data d;
  std::vector<PageValue> items;
  for (int i = 0; i < 50; ++i) items.push_back(report(d, "id", "name & co", "table", "q"));
  const PageValue data = d.object({{"Reports", d.list(items)}});
  const std::string want = tplReportList->RenderToString(toMustacheData(data)).value;
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g, &data] {
      for (int i = 0; i < 50; ++i) g = tplReportList->RenderToString(data).value;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace merovane
