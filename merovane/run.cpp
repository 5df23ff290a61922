#include "merovane/run.h"

#include <cstdio>
#include <memory>

#include "logger/logger.h"
#include "merovane/flags.h"
#include "merovane/serve.h"

namespace merovane {

int run(const PageSet& pages) {
  if (Error err = readFlags()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    usage();
    return 1;
  }

  // Declared before the logger so that the closes it holds run while the logger is alive.
  std::unique_ptr<logger::SyslogLogger> syslogLogger;
  Closers closers;
  if (config.Logger.Syslog) {
    auto [l, err] = logger::NewSyslogLogger(config.Logger.SyslogName, 141);
    if (err) {
      std::fprintf(stderr, "%s: %s\n", programPath().c_str(), err.message().c_str());
      return 2;
    }
    syslogLogger = std::move(l);
    logger::Log = syslogLogger.get();
    closers.add([&syslogLogger] {
      (void)syslogLogger->Close();  // the process is on its way out; nothing would read it
      // Nothing may log through a closed logger: back to standard output.
      logger::Log = &logger::defaultLogger();
    });
  }
  logger::Log->MinLevel(6);

  return serve(closers, pages);
}

}  // namespace merovane
