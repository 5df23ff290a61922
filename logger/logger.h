#pragma once
// The logging library: Level and Logger, the process-wide Log, StdoutLogger, SyslogLogger.
#include "logger/global.h"
#include "logger/stdout.h"
#include "logger/syslog.h"
#include "logger/types.h"
