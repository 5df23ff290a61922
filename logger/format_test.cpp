/*
 * Checks what Sprintf prints for each verb, and the marker it leaves for each kind of mismatch
 * between verbs and values.
 */
#include "logger/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace merovane::logger {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("plain"), "plain");
  EXPECT_EQ(Sprintf("%s", "text"), "text");
  EXPECT_EQ(Sprintf("handleReportShow(%s): %s", "", "not found"),
            "handleReportShow(): not found");
  EXPECT_EQ(Sprintf("%v|%v|%v", std::string("s"), -3, true), "s|-3|true");
  // The largest uint64 prints in full, because an unsigned value keeps its own field and kind.
  EXPECT_EQ(Sprintf("%d %d", 42, std::uint64_t{18446744073709551615u}),
            "42 18446744073709551615");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("%s", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // A message text containing verbs, passed as a value, is printed as it is.
  EXPECT_EQ(Sprintf("%s", "50% %s done"), "50% %s done");
}

TEST(Format, Mismatches) {
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  // The two unused values are listed in order, each with its type, after the formatted text.
  EXPECT_EQ(Sprintf("%s", "one", 2, "three"), "one%!(EXTRA int=2, string=three)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  // %x is not a verb Format knows, so its value is shown as a mismatch.
  EXPECT_EQ(Sprintf("%x", "y"), "%!x(string=y)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
}

}  // namespace
}  // namespace merovane::logger
