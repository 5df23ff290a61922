#pragma once
// Log, the process-wide logger through which all code of the service logs.
//
// It starts as a standard-output logger with minimum level 0. Start-up may point it at a
// syslog logger and sets the minimum level, all before serving begins; afterwards it is
// only read, so any thread may call Log->Err(...) without further locking.

#include <map>
#include <string>

#include "logger/types.h"

namespace merovane::logger {

// The current logger. Never null. Whoever points it elsewhere keeps the logger alive and
// points it back (see defaultLogger) before that logger goes away.
extern Logger* Log;

// The standard-output logger that Log holds when the process starts.
Logger& defaultLogger();

// The tag of each level on standard output ("EMG", "ALT", "CRT", "ERR", "WRN", "NTC",
// "INF", "DBG"); filled once, only read afterwards.
extern const std::map<Level, std::string> stdoutPrefixes;

}  // namespace merovane::logger
