#pragma once
// SyslogLogger sends each message to the local syslog daemon with the severity of its level
// and the facility of the priority it was opened with.
//
// Safe for concurrent use through the syslog client's own lock. MinLevel is meant for
// start-up only.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/syslog_client.h"
#include "logger/types.h"

namespace merovane::logger {

class SyslogLogger final : public Logger {
 public:
  explicit SyslogLogger(std::unique_ptr<SyslogClient> client) : logger(std::move(client)) {}

  // Levels 1 to 8 map to severities 0 to 7. A level outside 1 to 8 that passes the filter
  // is a programming error: the process aborts with "Unhandled log level".
  void Log(Level lvl, std::string_view msg, std::span<const Arg> args) override;
  void MinLevel(Level lvl) override;
  // Closes the connection to the daemon.
  Error Close() override;

 private:
  std::unique_ptr<SyslogClient> logger;  // null when opening failed
  Level minLevel = 0;
};

// Opens a connection to the local syslog daemon (paths: defaultSyslogPaths()) with the given
// identifier and priority (facility plus severity; only the facility counts). On error the
// returned logger holds no connection and the caller gives up on it.
Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(const std::string& name, int prio);
// The same, on the given socket paths.
Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(const std::string& name, int prio,
                                                      std::vector<std::string> paths);

}  // namespace merovane::logger
