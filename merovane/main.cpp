// The process entry: set up process-wide state, run the service, exit with run's status.

#include <csignal>
#include <unistd.h>

#include "merovane/flags.h"
#include "merovane/run.h"
#include "merovane/init.h"

namespace {

// The service handles no signal: hang-up, interrupt and termination end the process at once
// with status 2, without running any close.
void exitOnSignal(int) { _exit(2); }

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = exitOnSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
  // A peer that goes away shows up as a write error on its socket, not as a signal.
  signal(SIGPIPE, SIG_IGN);

  merovane::setProcessArgs(argc, argv);
  // The built-in files and the page templates; a defective template ends the process here,
  // with status 2, before the command line is read.
  const merovane::PageSet pages = merovane::initWeb();
  return merovane::run(pages);
}
