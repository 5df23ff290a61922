#pragma once
// A real PgBouncer for tests: transaction pooling with its default settings (so it refuses the
// "options" start-up parameter), on a free loopback port, in front of the PostgreSQL server
// that the PG* variables name. For tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"

namespace merovane::pg::testing {

// A loopback port that nothing listens on at the moment.
inline int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

inline bool acceptsConnections(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class Bouncer {
 public:
  // One database entry: the name clients ask for, and the role (with its password) that the
  // pooler logs in as on the server, to the server's database of the PG* variables.
  struct Database {
    std::string name;
    std::string user;
    std::string password;
  };

  // Starts the pooler; clients log in without a password (auth_type any: the entry's role
  // counts). Throws when it does not come up.
  explicit Bouncer(std::vector<Database> databases) : port_(freeLoopbackPort()) {
    // The pooler refuses to run as root; it then switches to the server's system user, which
    // must be able to write its log into the folder.
    ::chmod(dir_.path().c_str(), 0777);
    std::ofstream ini(dir_.file("pgbouncer.ini"));
    ini << "[databases]\n";
    for (const auto& d : databases) {
      ini << d.name << " = host=" << envOr("PGHOST", "localhost") << " port=" << envOr("PGPORT", "5432")
          << " dbname=" << envOr("PGDATABASE", "postgres") << " user=" << d.user
          << " password=" << d.password << "\n";
    }
    ini << "[pgbouncer]\n"
        << "listen_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
        << "unix_socket_dir =\n"
        << "auth_type = any\n"
        << "pool_mode = transaction\n"
        << "logfile = " << dir_.file("pgbouncer.log") << "\n";
    ini.close();
    start();
  }
  ~Bouncer() { stop(); }
  Bouncer(const Bouncer&) = delete;
  Bouncer& operator=(const Bouncer&) = delete;

  int port() const { return port_; }
  // A connection string for database `name` through the pooler.
  std::string conninfo(const std::string& name) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + name + " sslmode=disable";
  }
  // The pooler's log so far.
  std::string log() const {
    std::ifstream in(dir_.file("pgbouncer.log"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Stops the pooler, dropping every client and server connection, and starts it again on the
  // same port.
  void restart() {
    stop();
    start();
  }

 private:
  void start() {
    std::vector<std::string> args = {"/usr/sbin/pgbouncer"};
    if (::geteuid() == 0) {
      args.push_back("-u");
      args.push_back("postgres");
    }
    args.push_back(dir_.file("pgbouncer.ini"));
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (acceptsConnections(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pgbouncer exited at start:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("pgbouncer did not listen on " + std::to_string(port_) + ":\n" + log());
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // immediate shutdown
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  merovane::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace merovane::pg::testing
