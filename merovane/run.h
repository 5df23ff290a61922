#pragma once
// run: read the command line, choose the logger, then the serving phase.

#include <functional>
#include <vector>

#include "merovane/init.h"

namespace merovane {

// The closes registered during start-up. They run in reverse order of registration when the
// object goes out of scope, that is on every return of run; their results are ignored.
class Closers {
 public:
  Closers() = default;
  Closers(const Closers&) = delete;
  Closers& operator=(const Closers&) = delete;
  ~Closers() {
    for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> close) { closes_.push_back(std::move(close)); }

 private:
  std::vector<std::function<void()>> closes_;
};

// Runs the service with the compiled pages and returns the process's exit status: 1 for a
// missing required option, 2 for an unavailable syslog, 0 and 3 to 6 from the serving phase.
int run(const PageSet& pages);

}  // namespace merovane
