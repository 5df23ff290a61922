#include "logger/stdout.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "logger/global.h"
#include "logger/timestamp.h"

namespace merovane::logger {
namespace {

// Writes all of s, retrying short writes; failures are ignored.
void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Appends text as one line: its trailing line breaks go (a '\r' just before a dropped '\n'
// with it), every other '\n' is written as a backslash and an 'n', and a single '\n' ends
// the line. A message then never looks like two entries, whatever its values hold. The other
// control characters never reach the terminal either: '\r' is written as a backslash and an
// 'r', tab stays, and the rest of 0x00 to 0x1f and 0x7f as "\xHH".
void appendOneLine(std::string& line, std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    line.append(text.substr(start, i - start));
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      line += ascii::kLowerHex[c >> 4];
      line += ascii::kLowerHex[c & 0xf];
    }
    start = i + 1;
  }
  line.append(text.substr(start));
  line += '\n';
}

}  // namespace

void StdoutLogger::Log(Level lvl, std::string_view msg, std::span<const Arg> args) {
  MutexLock lock(mutex);
  if (!passes(minLevel, lvl)) return;

  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::string tag;
  if (const auto it = stdoutPrefixes.find(lvl); it != stdoutPrefixes.end()) tag = it->second;

  std::string line = stampLayout(utc) + " [" + tag + "] ";
  appendOneLine(line, Format(msg, args));
  // One write per line, so that the line stays whole even towards other writers of the
  // same descriptor.
  writeAll(fd_, line);
}

void StdoutLogger::MinLevel(Level lvl) {
  MutexLock lock(mutex);
  minLevel = lvl;
}

Error StdoutLogger::Close() { return Error(); }

}  // namespace merovane::logger
