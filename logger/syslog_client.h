#pragma once
// A client for the local syslog daemon over a Unix-domain socket.
//
// Each message is one write of "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT\n" (local time, no
// host name field), PRI being the facility of the connection's priority plus the message's
// severity. Writes are serialised by the client's own lock; a failed write reconnects once
// and is tried again.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace merovane::logger {

// Where the local syslog daemon listens, tried in this order for each socket kind.
std::vector<std::string> defaultSyslogPaths();

// Syslog severities (0 emergency to 7 debug).
enum class Severity : int {
  Emergency = 0, Alert = 1, Critical = 2, Error = 3,
  Warning = 4, Notice = 5, Informational = 6, Debug = 7,
};

class SyslogClient {
 public:
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;
  ~SyslogClient();

  // Connects to the daemon, trying datagram then stream sockets, each on every path in
  // order; the first that connects is used. An empty ident means the program path. Fails
  // with "Unix syslog delivery error" when no socket accepts.
  static Result<std::unique_ptr<SyslogClient>> open(int priority, std::string ident,
                                                     std::vector<std::string> paths);

  // Sends text with the given severity. A failed write reconnects once and tries again; the
  // error of that second attempt is returned.
  Error write(Severity severity, std::string_view text);

  // Closes the socket.
  Error close();

 private:
  SyslogClient(int priority, std::string ident, std::vector<std::string> paths)
      : priority_(priority), ident_(std::move(ident)), paths_(std::move(paths)) {}
  Error connectLocked() MEROVANE_REQUIRES(mu_);
  Error sendLocked(const std::string& line) MEROVANE_REQUIRES(mu_);

  const int priority_;
  const std::string ident_;
  const std::vector<std::string> paths_;
  Mutex mu_;
  int fd_ MEROVANE_GUARDED_BY(mu_) = -1;
};

}  // namespace merovane::logger
