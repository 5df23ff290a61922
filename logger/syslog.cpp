/*
 * Adapts SyslogClient to the Logger interface. Log filters by the minimum level, checks the range,
 * formats the message and hands it to the client. The factory functions open a client and wrap
 * whatever comes back, a null client included.
 */
#include "logger/syslog.h"

#include <cstdio>
#include <cstdlib>

namespace merovane::logger {

void SyslogLogger::Log(Level lvl, std::string_view msg, std::span<const Arg> args) {
  if (!passes(minLevel, lvl)) return;
  // The check comes after the filter, so a level that is filtered out never aborts.
  if (lvl < LevelEmerg || lvl > LevelDebug) {
    std::fputs("Unhandled log level\n", stderr);
    std::abort();
  }
  const std::string text = Format(msg, args);
  // A message that the daemon refuses has nowhere else to go: it is dropped.
  if (logger) (void)logger->write(static_cast<Severity>(lvl - 1), text);
}

void SyslogLogger::MinLevel(Level lvl) { minLevel = lvl; }

Error SyslogLogger::Close() {
  if (!logger) return Error();
  return logger->close();
}

Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(const std::string& name, int prio) {
  return NewSyslogLogger(name, prio, defaultSyslogPaths());
}

Result<std::unique_ptr<SyslogLogger>> NewSyslogLogger(const std::string& name, int prio,
                                                      std::vector<std::string> paths) {
  auto [client, err] = SyslogClient::open(prio, name, std::move(paths));
  return {std::make_unique<SyslogLogger>(std::move(client)), err};
}

}  // namespace merovane::logger
