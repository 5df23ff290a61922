/*
 * Renders a broken-down time as month abbreviation, space-padded day and 24-hour clock; a month
 * index outside 0 to 11 prints as "Jan" instead of reading past the table.
 */
#include "logger/timestamp.h"

#include <cstdio>

namespace merovane::logger {

std::string stampLayout(const std::tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[mon], t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

}  // namespace merovane::logger
