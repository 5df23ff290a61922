/*
 * Keeps one Unix-domain socket to the syslog daemon and sends each message on it as one framed
 * line. fd_, guarded by mu_, is the only state that changes, and -1 means no connection;
 * connectLocked and sendLocked expect the lock to be held. write builds the line before it locks.
 * It then sends the line, and if that fails it reconnects through connectLocked and sends once
 * more.
 */
#include "logger/syslog_client.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "logger/format.h"
#include "logger/timestamp.h"

namespace merovane::logger {
namespace {

// Keeps bits 3 to 9 of the priority, which hold the facility: 141 & 0x3f8 is 136, so
// Severity::Critical (2) gives PRI 138.
constexpr int kFacilityMask = 0x03f8;
constexpr int kSeverityMask = 0x07;
const char kDeliveryError[] = "Unix syslog delivery error";

// Connects a Unix-domain socket of the given type to path; -1 on failure.
int dial(int type, const std::string& path) {
  sockaddr_un addr{};
  // The zeroed buffer needs room for a terminating NUL, so a path that is too long fails instead
  // of being cut short.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The program path: the process's first argument.
std::string programPath() {
  return program_invocation_name ? program_invocation_name : "";
}

}  // namespace

std::vector<std::string> defaultSyslogPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogClient>> SyslogClient::open(int priority, std::string ident,
                                                          std::vector<std::string> paths) {
  if (ident.empty()) ident = programPath();
  std::unique_ptr<SyslogClient> c(
      new SyslogClient(priority, std::move(ident), std::move(paths)));
  MutexLock lock(c->mu_);
  if (Error err = c->connectLocked()) return {nullptr, err};
  return {std::move(c), Error()};
}

Error SyslogClient::connectLocked() {
  // A reconnect first drops the old socket; if every attempt fails, fd_ stays at -1.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      const int fd = dial(type, path);
      if (fd >= 0) {
        fd_ = fd;
        return Error();
      }
    }
  }
  return Error(kDeliveryError);
}

Error SyslogClient::sendLocked(const std::string& line) {
  if (fd_ < 0) return Error(kDeliveryError);
  // One send per message: a datagram, or one write on a stream. MSG_NOSIGNAL: a daemon that
  // went away is an error to handle, not a reason to die.
  for (;;) {
    const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial send is reported rather than retried, so a message is never split across two
      // sends.
      if (static_cast<std::size_t>(n) == line.size()) return Error();
      return Error("short write to syslog socket");
    }
    if (errno == EINTR) continue;
    return Error(std::strerror(errno));
  }
}

Error SyslogClient::write(Severity severity, std::string_view text) {
  const int pri = (priority_ & kFacilityMask) | (static_cast<int>(severity) & kSeverityMask);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Text that already ends in a line feed gets no second one.
  const bool nl = !text.empty() && text.back() == '\n';
  std::string line = "<" + std::to_string(pri) + ">" + stampLayout(local) + " " + ident_ + "[" +
                     std::to_string(::getpid()) + "]: ";
  line.append(text);
  if (!nl) line += '\n';

  MutexLock lock(mu_);
  // A failed send replaces the socket. If no socket connects, that error is returned and the line
  // is lost.
  if (!sendLocked(line)) return Error();
  if (Error err = connectLocked()) return err;
  return sendLocked(line);
}

Error SyslogClient::close() {
  MutexLock lock(mu_);
  if (fd_ < 0) return Error();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error(std::strerror(errno));
  return Error();
}

}  // namespace merovane::logger
