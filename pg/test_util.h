#pragma once
// Helpers for tests that talk to a real PostgreSQL named by the PG* variables.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/mutex.h"
#include "pg/pool.h"

namespace merovane::pg {

// Gathers the results of a known number of asynchronous queries.
class Collector {
 public:
  explicit Collector(int expected) : expected_(expected) {}
  std::function<void(Result<Rows>)> callback() {
    return [this](Result<Rows> r) {
      MutexLock l(mu_);
      results_.push_back(std::move(r));
      if (static_cast<int>(results_.size()) == expected_) cv_.NotifyAll();
    };
  }
  void wait() {
    MutexLock l(mu_);
    while (static_cast<int>(results_.size()) < expected_) cv_.Wait(l);
  }
  // Like wait, giving up after timeout; true when every result came.
  bool waitFor(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(mu_);
    while (static_cast<int>(results_.size()) < expected_) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      cv_.WaitFor(l, left);
    }
    return true;
  }
  int count() {
    MutexLock l(mu_);
    return static_cast<int>(results_.size());
  }
  std::vector<Result<Rows>> take() {
    MutexLock l(mu_);
    return std::move(results_);
  }

 private:
  const int expected_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Result<Rows>> results_ MEROVANE_GUARDED_BY(mu_);
};

// Starts a query on ioc, abandoned when stop is requested on abandoned; cb receives its
// result.
inline void spawnQuery(boost::asio::io_context& ioc, const std::shared_ptr<Pool>& pool, std::string sql,
                       std::stop_token abandoned, std::function<void(Result<Rows>)> cb) {
  boost::asio::co_spawn(ioc, pool->query(std::move(sql), std::move(abandoned)),
                        [cb](std::exception_ptr, Result<Rows> r) { cb(std::move(r)); });
}

// Starts a query on ioc; cb receives its result.
inline void spawnQuery(boost::asio::io_context& ioc, const std::shared_ptr<Pool>& pool, std::string sql,
                       std::function<void(Result<Rows>)> cb) {
  boost::asio::co_spawn(ioc, pool->query(std::move(sql)),
                        [cb](std::exception_ptr, Result<Rows> r) { cb(std::move(r)); });
}

// Runs one query to completion on a fresh io_context.
inline Result<Rows> runQuery(const std::shared_ptr<Pool>& pool, const std::string& sql,
                             std::stop_token abandoned = {}) {
  boost::asio::io_context ioc;
  Result<Rows> out;
  spawnQuery(ioc, pool, sql, std::move(abandoned), [&](Result<Rows> r) { out = std::move(r); });
  ioc.run();
  return out;
}

// A blocking connection of the test's own, for statements that must share a session (an
// advisory lock taken by one and given back by another).
class AdminSession {
 public:
  AdminSession() : c_(PQconnectdb("")) {}
  ~AdminSession() { PQfinish(c_); }
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // The first value of the statement's result (empty when it has no rows), or "error: ...".
  std::string query(const std::string& sql) {
    if (PQstatus(c_) != CONNECTION_OK) return "error: " + std::string(PQerrorMessage(c_));
    PGresult* r = PQexec(c_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      if (PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    } else {
      out = "error: " + std::string(PQresultErrorMessage(r));
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

// The first value of a statement run on a connection of its own, or "error: ...".
inline std::string adminQuery(const std::string& sql) {
  PGconn* c = PQconnectdb("");
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    } else {
      out = "error: " + std::string(PQresultErrorMessage(r));
    }
    PQclear(r);
  } else {
    out = "error: " + std::string(PQerrorMessage(c));
  }
  PQfinish(c);
  return out;
}

inline int countBackends(const std::string& app) {
  std::string n = adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'");
  return n.rfind("error", 0) == 0 ? -1 : std::stoi(n);
}

// Waits (up to 20 s) until at most n backends carry the application name; backends end a
// moment after their client closes.
inline bool waitForBackends(const std::string& app, int n) {
  for (int i = 0; i < 400; ++i) {
    int c = countBackends(app);
    if (c >= 0 && c <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The statements running (or waiting for a lock) on backends that carry the application name,
// or -1 when the server cannot be asked.
inline int activeStatements(const std::string& app) {
  std::string n = adminQuery("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                             "' AND state = 'active'");
  return n.rfind("error", 0) == 0 ? -1 : std::stoi(n);
}

// A TCP relay on 127.0.0.1 to the server the PG* variables name, for tests that must hold up
// a connection: while held it accepts no connection, so that a client connecting through it
// (a cancel request, say) waits until it is let go. Connections it relays already go on.
class Relay {
 public:
  Relay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;  // port() stays 0: connections fail
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  void hold(bool on) { held_ = on; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The hold is checked again once poll returns: it may have begun meanwhile.
      if (held_ || ::poll(&p, 1, 20) <= 0 || held_) {
        if (held_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connectToServer();
      if (server < 0) {
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  static int connectToServer() {
    const char* h = std::getenv("PGHOST");
    const char* p = std::getenv("PGPORT");
    const std::string port = p && *p ? p : "5432";
    if (h == nullptr || *h == '\0' || *h == '/') {
      const std::string path = std::string(h && *h ? h : "/var/run/postgresql") + "/.s.PGSQL." + port;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      if (path.size() >= sizeof a.sun_path) return -1;
      path.copy(a.sun_path, path.size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      if (fd >= 0) ::close(fd);
      return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(h, port.c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(list);
    return fd;
  }

  // Copies bytes both ways until either side ends, then closes both, so that the other side
  // sees the end too.
  void pump(int a, int b) {
    char buf[16384];
    bool end = false;
    while (!end && !stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      int n = ::poll(p, 2, 50);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; n > 0 && i < 2 && !end; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t r = ::read(p[i].fd, buf, sizeof buf);
        if (r <= 0) {
          end = true;
          break;
        }
        for (ssize_t off = 0; off < r && !end;) {
          ssize_t w = ::send(p[1 - i].fd, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
          if (w <= 0) {
            end = true;
          } else {
            off += w;
          }
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> held_{false}, stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, then by the destructor
};

// Polls cond every 20 ms until it holds, for up to timeout; true when it held.
template <class Cond>
bool waitUntil(Cond cond, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace merovane::pg
