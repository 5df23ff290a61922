#pragma once
// The "Jan  2 15:04:05" timestamp layout shared by both loggers.

#include <ctime>
#include <string>

namespace merovane::logger {

// Formats a broken-down time: English month abbreviation, the day padded with a space to
// two characters, and the 24-hour time of day.
std::string stampLayout(const std::tm& t);

}  // namespace merovane::logger
