// The least a report page can cost on this machine, for the comparison with pgbench in
// pages.sh. An HTTP/1.1 keep-alive server on one thread and one epoll descriptor: for each
// request it runs the report's statement on one of three libpq connections, the way the
// service sends it (extended protocol, text results), reads the whole result, and answers with
// a fixed answer of the page's size, read from a file. It builds no page and keeps no limits,
// so wrk against it shows the throughput that the conversations alone (with the client and
// with the database) leave on this machine.
// Usage: page_floor HOST:PORT CONNINFO STATEMENT ANSWER_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kConnections = 3;
constexpr std::uint64_t kListener = ~std::uint64_t{0};
constexpr std::uint64_t kDatabase = std::uint64_t{1} << 32;  // | the connection's number

struct Client {
  bool open = false;
  std::uint32_t generation = 0;  // tells a queued request from one of a later client on the fd
  std::string in;
  std::size_t unsent = 0;  // bytes of the answer still to write
};

struct Waiting {
  int fd;
  std::uint32_t generation;
};

struct Floor {
  int epoll = -1;
  std::string answer;
  std::string statement;
  std::vector<Client> clients;
  std::deque<Waiting> queue;
  std::array<PGconn*, kConnections> conns{};
  std::array<Waiting, kConnections> serving{};
  std::array<bool, kConnections> busy{};

  Client& client(int fd) {
    if (static_cast<std::size_t>(fd) >= clients.size()) clients.resize(fd + 1);
    return clients[fd];
  }

  void watch(int fd, std::uint32_t events, std::uint64_t tag, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll, op, fd, &ev) != 0) {
      std::perror("epoll_ctl");
      std::exit(1);
    }
  }

  void closeClient(int fd) {
    Client& c = client(fd);
    c.open = false;
    c.in.clear();
    close(fd);
  }

  void accept(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Client& c = client(fd);
      c.open = true;
      ++c.generation;
      c.unsent = 0;
      watch(fd, EPOLLIN, static_cast<std::uint64_t>(fd), EPOLL_CTL_ADD);
    }
  }

  void read(int fd) {
    Client& c = client(fd);
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return closeClient(fd);
    if (n < 0) return;
    c.in.append(buf, static_cast<std::size_t>(n));
    // Requests without a body (wrk's GET): each ends with an empty line.
    for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      c.in.erase(0, end + 4);
      queue.push_back({fd, c.generation});
    }
    dispatch();
  }

  void write(int fd) {
    Client& c = client(fd);
    const ssize_t n = send(fd, answer.data() + (answer.size() - c.unsent), c.unsent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) return watch(fd, EPOLLIN | EPOLLOUT, static_cast<std::uint64_t>(fd), EPOLL_CTL_MOD);
      return closeClient(fd);
    }
    const bool waited = c.unsent != answer.size();
    c.unsent -= static_cast<std::size_t>(n);
    if (c.unsent > 0) {
      watch(fd, EPOLLIN | EPOLLOUT, static_cast<std::uint64_t>(fd), EPOLL_CTL_MOD);
    } else if (waited) {
      watch(fd, EPOLLIN, static_cast<std::uint64_t>(fd), EPOLL_CTL_MOD);
    }
  }

  void dispatch() {
    for (int i = 0; i < kConnections && !queue.empty(); ++i) {
      if (busy[i]) continue;
      const Waiting w = queue.front();
      queue.pop_front();
      const Client& c = client(w.fd);
      if (!c.open || c.generation != w.generation) {
        --i;  // that client has gone; try this connection again with the next one
        continue;
      }
      if (PQsendQueryParams(conns[i], statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
          PQflush(conns[i]) != 0) {
        std::cerr << "page_floor: " << PQerrorMessage(conns[i]);
        std::exit(1);
      }
      busy[i] = true;
      serving[i] = w;
    }
  }

  void collect(int i) {
    PGconn* conn = conns[i];
    if (PQconsumeInput(conn) != 1) {
      std::cerr << "page_floor: " << PQerrorMessage(conn);
      std::exit(1);
    }
    while (busy[i] && !PQisBusy(conn)) {
      PGresult* r = PQgetResult(conn);
      if (r != nullptr) {
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
          std::cerr << "page_floor: " << PQresultErrorMessage(r);
          std::exit(1);
        }
        PQclear(r);
        continue;
      }
      // The connection's next statement goes first, so that the database works on it while
      // the answer is written.
      busy[i] = false;
      const Waiting w = serving[i];
      dispatch();
      Client& c = client(w.fd);
      if (c.open && c.generation == w.generation) {
        c.unsent = answer.size();
        write(w.fd);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: page_floor HOST:PORT CONNINFO STATEMENT ANSWER_FILE\n";
    return 2;
  }
  const std::string listen = argv[1];
  const auto colon = listen.rfind(':');
  std::ifstream file(argv[4], std::ios::binary);
  if (colon == std::string::npos || !file) {
    std::cerr << "page_floor: bad address or answer file\n";
    return 2;
  }
  Floor floor;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  floor.answer = bytes.str();
  floor.statement = argv[3];

  floor.epoll = epoll_create1(0);
  for (int i = 0; i < kConnections; ++i) {
    floor.conns[i] = PQconnectdb(argv[2]);
    if (PQstatus(floor.conns[i]) != CONNECTION_OK) {
      std::cerr << "page_floor: " << PQerrorMessage(floor.conns[i]);
      return 1;
    }
    PQsetnonblocking(floor.conns[i], 1);
    floor.watch(PQsocket(floor.conns[i]), EPOLLIN, kDatabase | static_cast<std::uint64_t>(i), EPOLL_CTL_ADD);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("page_floor: listen");
    return 1;
  }
  floor.watch(listener, EPOLLIN, kListener, EPOLL_CTL_ADD);

  std::array<epoll_event, 128> events;
  for (;;) {
    const int n = epoll_wait(floor.epoll, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < n; ++k) {
      const std::uint64_t tag = events[k].data.u64;
      if (tag == kListener) {
        floor.accept(listener);
      } else if (tag & kDatabase) {
        floor.collect(static_cast<int>(tag & 0xffffffff));
      } else {
        const int fd = static_cast<int>(tag);
        if (!floor.client(fd).open) continue;
        if (events[k].events & EPOLLOUT) floor.write(fd);
        if (floor.client(fd).open && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) floor.read(fd);
      }
    }
  }
}
