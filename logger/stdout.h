#pragma once
// StdoutLogger writes one line per message to standard output:
//   "Mar  5 09:07:03 [NTC] Start serving\n"
// The timestamp is UTC; the tag comes from stdoutPrefixes (empty for unknown levels).
// Every message is exactly one line, whatever its values hold: the formatted text loses its
// trailing line breaks ("\n", or "\r\n"), and a line feed inside it is written as the two
// characters backslash and n. No other control character reaches the terminal: a carriage
// return is written as backslash and r, and the bytes 0x00 to 0x1f (but tab) and 0x7f as
// backslash, x and two lower-case hexadecimal digits. Everything else is written as it is.
//
// Safe for concurrent use: each line is written whole under the logger's lock, so lines of
// concurrent callers never interleave. MinLevel is meant for start-up only.

#include <span>
#include <string_view>
#include <unistd.h>

#include "common/mutex.h"
#include "logger/types.h"

namespace merovane::logger {

class StdoutLogger final : public Logger {
 public:
  // fd is where the lines go: standard output unless a test points it elsewhere.
  constexpr explicit StdoutLogger(int fd = STDOUT_FILENO) : fd_(fd) {}

  void Log(Level lvl, std::string_view msg, std::span<const Arg> args) override;
  void MinLevel(Level lvl) override;
  // Nothing to release; never fails.
  Error Close() override;

 private:
  Mutex mutex;
  Level minLevel MEROVANE_GUARDED_BY(mutex) = 0;
  int fd_;
};

}  // namespace merovane::logger
