/*
 * Checks quote() against a table of inputs and their expected quoted forms, and isPrint() at the
 * edges of its printable ranges. The table covers ASCII escapes, printable UTF-8, non-printing
 * code points by kind, and malformed UTF-8 whose bytes each come out as \xhh.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

namespace merovane::text {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  // Rows whose expected text holds raw UTF-8 bytes use ordinary literals, since a raw literal
  // would keep the \x escapes as text. The NUL row builds its std::string with an explicit length,
  // because a plain literal stops at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"with space", R"("with space")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                  // é prints
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},                // € prints
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // U+1F600 prints
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // U+FFFD itself is printable
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},                    // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},                    // line separator
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag (format)
      {"\xcd\xb8", R"("\u0378")"},                        // unassigned
      {"\xff", R"("\xff")"},                              // not UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},                    // truncated sequence
      {"\xe2\x82x", R"("\xe2\x82x")"},                    // broken sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},      // beyond U+10FFFF
  };
  // Streaming the expected text into the failure message identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Most of these checks come in pairs on either side of a printable edge, such as 0x1f and space,
// 0xa0 and 0xa1, and 0x10ffff and 0x110000, which lies past the last code point.
TEST(IsPrint, Boundaries) {
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'~'));
  EXPECT_FALSE(isPrint(U'\x1f'));
  EXPECT_FALSE(isPrint(0x7f));
  EXPECT_FALSE(isPrint(0xa0));
  EXPECT_TRUE(isPrint(0xa1));
  EXPECT_FALSE(isPrint(0x3000));  // ideographic space
  EXPECT_TRUE(isPrint(0x4e00));
  EXPECT_FALSE(isPrint(0x10ffff));
  EXPECT_FALSE(isPrint(0x110000));
}

}  // namespace
}  // namespace merovane::text
