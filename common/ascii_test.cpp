/*
 * Checks the ASCII helpers in two ways: tables of chosen cases for case-insensitive comparison and
 * the three trims, and sweeps over all 256 byte values that compare each helper with the matching
 * <cctype> function. No locale is set here, so those functions run in the "C" locale that a
 * program starts in.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace merovane::ascii {
namespace {

TEST(Ascii, EqualsIgnoreCaseFoldsBothSides) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"chunked", "chunked", true},
      {"Chunked", "chunked", true},
      {"chunked", "CHUNKED", true},  // the upper-case side on the right must fold too
      {"Content-Length", "content-LENGTH", true},
      {"INF", "inf", true},
      {"inf", "Inf", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkee", false},
      {"[", "{", false},    // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
      {"\xC4", "\xE4", false},  // bytes beyond ASCII are left alone
  };
  for (const auto& c : cases) {
    // Each case also runs with its arguments swapped. That way a fold applied to only one side
    // fails the "CHUNKED" row.
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(Ascii, LowerMapsOnlyAsciiLetters) {
  EXPECT_EQ(Lower("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  // Punctuation next to the letter ranges and bytes above 0x7F come back unchanged.
  EXPECT_EQ(Lower("@[`{\xC4\xD6"), "@[`{\xC4\xD6");
  // Every byte agrees with tolower in the C locale.
  for (int c = 0; c < 256; ++c) {
    // The cast to unsigned char turns a negative char back into 128-255. tolower returns those
    // values unchanged in the "C" locale, so byte 200 must give 200.
    EXPECT_EQ(static_cast<unsigned char>(ToLower(static_cast<char>(c))), std::tolower(c)) << c;
  }
}

TEST(Ascii, Trims) {
  struct Case {
    // For each input, the expected results of TrimSpace, TrimRightSpace and TrimOws, in that
    // order.
    std::string_view in, space, rightSpace, ows;
  } cases[] = {
      {"", "", "", ""},
      {"a", "a", "a", "a"},
      {" \t a b \t ", "a b", " \t a b", "a b"},
      {"\r\n a \v\f", "a", "\r\n a", "\r\n a \v\f"},  // OWS is space and tab only
      {"\ta\r\n", "a", "\ta", "a\r\n"},
      {" \t\n\v\f\r", "", "", "\n\v\f\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << '"' << c.in << '"';
    EXPECT_EQ(TrimRightSpace(c.in), c.rightSpace) << '"' << c.in << '"';
    EXPECT_EQ(TrimOws(c.in), c.ows) << '"' << c.in << '"';
  }
  // IsSpace is isspace in the C locale.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(IsSpace(static_cast<char>(c)), std::isspace(c) != 0) << c;
}

TEST(Ascii, HexDigits) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexValue(ch), want) << c;
    EXPECT_EQ(IsHexDigit(ch), std::isxdigit(c) != 0) << c;
    EXPECT_EQ(IsDigit(ch), std::isdigit(c) != 0) << c;
    EXPECT_EQ(IsAlpha(ch), std::isalpha(c) != 0) << c;
  }
  // Each table entry maps back to its index, for example kUpperHex[11], 'B', gives 11.
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(kLowerHex[v]), v);
    EXPECT_EQ(HexValue(kUpperHex[v]), v);
  }
  // Pins the exact 16 characters, so the terminating null sits at index 16.
  EXPECT_EQ(std::string(kLowerHex), "0123456789abcdef");
  EXPECT_EQ(std::string(kUpperHex), "0123456789ABCDEF");
}

}  // namespace
}  // namespace merovane::ascii
