/*
 * Table tests for the query, media-type and multipart parsers, plus the path cleaning, path
 * escaping, HTML escaping and content sniffing helpers. Each case runs its input through the
 * function and compares the result with the expected one; SCOPED_TRACE or the streamed input names
 * any failing case.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include "http/path.h"
#include "http/sniff.h"

namespace merovane::http {
namespace {

TEST(ParseQuery, Cases) {
  struct Case {
    std::string raw;
    Values values;
    bool malformed;
  };
  // "a=%4" and "a=%" lose their only pair and leave an empty, malformed set. "%g1=1&b=2" shows
  // that a bad key drops its pair while `b` survives, and "a=%00" shows that a decoded NUL byte is
  // kept.
  const std::vector<Case> cases = {
      {"", {}, false},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, false},
      {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}, false},
      {"a+b=c%20d", {{"a b", {"c d"}}}, false},
      {"a=1&a=2&a=", {{"a", {"1", "2", ""}}}, false},
      {"a&b=", {{"a", {""}}, {"b", {""}}}, false},
      {"&&a=1;;&", {{"a", {"1"}}}, false},
      {"a=b=c", {{"a", {"b=c"}}}, false},
      {"=x", {{"", {"x"}}}, false},
      {"a=%41%2b%2B", {{"a", {"A++"}}}, false},
      {"action=edit&x=%zz", {{"action", {"edit"}}}, true},
      {"a=%4", {}, true},
      {"a=%", {}, true},
      {"%g1=1&b=2", {{"b", {"2"}}}, true},
      {"a=%00", {{"a", {std::string(1, '\0')}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ParsedQuery q = ParseQuery(c.raw);
    EXPECT_EQ(q.values, c.values);
    EXPECT_EQ(q.malformed, c.malformed);
  }
}

TEST(EncodeForm, SortedKeysAndEscapes) {
  EXPECT_EQ(EncodeForm({{"error", {"'name' is empty"}}, {"action", {"edit"}}}),
            "action=edit&error=%27name%27+is+empty");
  EXPECT_EQ(EncodeForm({}), "");
  // "/", "?", "&" and "=" become %2F, %3F, %26 and %3D, while "~-_." stays as it is, and the space
  // in the key "a b" becomes "+".
  EXPECT_EQ(EncodeForm({{"b", {"1", "2"}}, {"a b", {"x/y?z&=~-_."}}}), "a+b=x%2Fy%3Fz%26%3D~-_.&b=1&b=2");
  EXPECT_EQ(QueryEscape("\xff\n"), "%FF%0A");
  // Keys sort by bytes, so upper case comes first.
  EXPECT_EQ(EncodeForm({{"b", {"1"}}, {"B", {"2"}}, {"a", {"3"}}}), "B=2&a=3&b=1");
  // Whatever is encoded decodes back.
  Values round = {{"k y", {"v%al+ue", "\r\n"}}, {"Z", {""}}};
  // The "%" and "+" in the value are written as %25 and %2B, so on decoding they are not read as
  // an escape or a space; "\r\n" travels as %0D%0A.
  EXPECT_EQ(ParseQuery(EncodeForm(round)).values, round);
}

TEST(ParseMediaType, Cases) {
  // The parameter name "Boundary" is lowercased, and the backslash-quote inside the quotes yields
  // a literal quote.
  MediaType mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; x=1");
  ASSERT_TRUE(mt.ok);
  EXPECT_EQ(mt.type, "multipart/form-data");
  EXPECT_EQ(mt.params.at("boundary"), "a b\"c");
  EXPECT_EQ(mt.params.at("x"), "1");
  EXPECT_TRUE(ParseMediaType("application/x-www-form-urlencoded").ok);
  EXPECT_TRUE(ParseMediaType("form-data; name=\"a\"").ok);
  // The bad values, in order: no token at all, an empty subtype, a parameter without "=", an
  // unclosed quote, a repeated name, and text after the type without ";".
  for (const char* bad : {"", "text/", "a/b; x", "a/b; x=\"open", "a/b; x=1; x=2", "a/b x"}) {
    EXPECT_FALSE(ParseMediaType(bad).ok) << bad;
  }
}

TEST(ParseMultipart, Cases) {
  // The first "a" part spans two lines; the file part "f" and the nameless part are dropped; "e"
  // has empty content; the preamble and epilogue are ignored.
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\ny\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsecond\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nfile\r\n"
      "--B\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n"
      "--B--\r\nepilogue";
  MultipartForm f = ParseMultipart(body, "B");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.values, (Values{{"a", {"x\r\ny", "second"}}, {"e", {""}}}));

  // Bare line feeds are accepted as well.
  f = ParseMultipart("--B\nContent-Disposition: form-data; name=\"a\"\n\n1\n--B--\n", "B");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.values, (Values{{"a", {"1"}}}));

  // The bad bodies, in order: empty, only the opening delimiter, no delimiter after the content, a
  // header line without a colon, a boundary "C" that never matches "--B", and "--Bjunk".
  for (const char* bad : {"", "--B\r\n", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nno end",
                          "--B\r\nno colon\r\n\r\nx\r\n--B--", "--C\r\n\r\nx\r\n--C--",
                          "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--Bjunk\r\n"}) {
    EXPECT_FALSE(ParseMultipart(bad, "B").ok) << bad;
  }
  // An empty boundary is refused even though the body looks like delimiters.
  EXPECT_FALSE(ParseMultipart("--\r\n\r\n--", "").ok);
}

TEST(CleanPath, Cases) {
  // Repeated slashes collapse and dot segments resolve, and a trailing slash is kept, but a path
  // ending in a dot segment loses it ("/a/b/.." gives "/a"). "..." and backslashes are plain
  // segment text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"//reports", "/reports"},
      {"/x/../reports", "/reports"},
      {"/reports/", "/reports/"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../..//x", "/x"},
      {"/a//b///c//", "/a/b/c/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/...", "/..."},
      {"/..a/b..", "/..a/b.."},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/reports/ea5fa597c1029dfe", "/reports/ea5fa597c1029dfe"},
      {"/a/.b/..c/", "/a/.b/..c/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/../..", "/"},
      {"/a/", "/a/"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CleanPath(in), out) << in;
    // Cleaning a clean path must change nothing.
    EXPECT_EQ(CleanPath(CleanPath(in)), out) << in;
    // The quick test agrees with the rebuilt form: a path is clean exactly when it is its own.
    EXPECT_EQ(IsCleanPath(in), in == out) << in;
    EXPECT_TRUE(IsCleanPath(out)) << in;
  }
}

TEST(PathEscapes, Cases) {
  std::string out;
  // Unlike QueryUnescape, "+" stays a "+" here.
  EXPECT_TRUE(PathUnescape("/reports/%61%62+", out));
  EXPECT_EQ(out, "/reports/ab+");
  EXPECT_FALSE(PathUnescape("/%zz", out));
  EXPECT_FALSE(PathUnescape("/%a", out));
  // "ü" is escaped as its two UTF-8 bytes %C3%BC, and "?", "#" and "%" are escaped, while the next
  // line shows ":@&=+$,;" left alone.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/a-b_c.d~e/x:y@z&=+$,;"), "/a-b_c.d~e/x:y@z&=+$,;");
  // Quotes become the numeric references &#34; and &#39;.
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

TEST(DetectContentType, Cases) {
  // Leading white space before "<HTML" is passed over, and the tag matches in any case. "<pre>"
  // gives text/plain, control bytes give application/octet-stream, and empty data gives
  // text/plain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"plain words", "text/plain; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},
      {std::string("\x01\x02", 2), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type) << data;
}

}  // namespace
}  // namespace merovane::http
