#include "logger/global.h"

#include "logger/stdout.h"

namespace merovane::logger {
namespace {
// Constant-initialised, so Log is usable before any dynamic initialiser runs.
constinit StdoutLogger stdoutLogger;
}  // namespace

Logger* Log = &stdoutLogger;

Logger& defaultLogger() { return stdoutLogger; }

const std::map<Level, std::string> stdoutPrefixes = {
    {LevelEmerg, "EMG"}, {LevelAlert, "ALT"},  {LevelCrit, "CRT"}, {LevelErr, "ERR"},
    {LevelWarning, "WRN"}, {LevelNotice, "NTC"}, {LevelInfo, "INF"}, {LevelDebug, "DBG"},
};

}  // namespace merovane::logger
