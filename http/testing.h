#pragma once
// Test support: a real server on a loopback port serving a given handler, and a raw-socket
// client that sends bytes as they are and reads answers back. For tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/ascii.h"
#include "http/headers.h"
#include "http/server.h"

namespace merovane::http::testing {

// Runs a Server on 127.0.0.1 with an ephemeral port until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions options = {}) : server_(std::move(h), std::move(options)) {
    Error err = server_.ListenOnFreePortForTest("127.0.0.1");
    if (err) throw std::runtime_error(err.message());
    thread_ = std::thread([this] { serveErr_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Stop();
    thread_.join();
  }
  std::uint16_t Port() const { return server_.Port(); }
  Server& server() { return server_; }

 private:
  Server server_;
  std::thread thread_;
  Error serveErr_;
};

struct Response {
  int status = 0;
  std::string version;
  Headers headers;
  std::string body;
};

// A blocking loopback client. Reads give up after 20 seconds so that a server fault fails the
// test instead of hanging it; no test asserts on time.
class Client {
 public:
  // Connects at once, unless `connectNow` is false: then the socket is made (holding its
  // descriptor) and Connect connects it later.
  explicit Client(std::uint16_t port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connectNow) Connect();
  }
  void Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Shrinks the receive buffer, and with it the window the server may fill; before Connect.
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Reads at most `bytes` at a time from here on, like a slow reader.
  void SetReadSize(std::size_t bytes) { readSize_ = std::min<std::size_t>(bytes, 65536); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the sending side: the server reads the end of the stream.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes the connection with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads one response (framed by Content-Length, chunked coding, or the end of the connection
  // for a response without either). `head` is true for the answer to a HEAD request.
  std::optional<Response> Read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    std::string_view block(buf_.data(), end);
    std::size_t lineEnd = block.find("\r\n");
    std::string_view statusLine = block.substr(0, lineEnd);
    r.version = std::string(statusLine.substr(0, statusLine.find(' ')));
    r.status = std::atoi(std::string(statusLine.substr(statusLine.find(' ') + 1, 3)).c_str());
    std::size_t pos = lineEnd == std::string_view::npos ? block.size() : lineEnd + 2;
    while (pos < block.size()) {
      std::size_t e = block.find("\r\n", pos);
      if (e == std::string_view::npos) e = block.size();
      std::string_view line = block.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.Add(line.substr(0, colon), value);
      pos = e + 2;
    }
    buf_.erase(0, end + 4);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.headers.Has("Content-Length")) {
      std::size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (ascii::EqualsIgnoreCase(r.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        while (buf_.size() < e + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += buf_.substr(e + 2, size);
        buf_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed the connection: everything left to read is consumed and
  // the stream ends. Bytes read before the end are returned through `rest`.
  bool Closed(std::string* rest = nullptr) {
    while (fill()) {
    }
    if (rest) *rest = buf_;
    return eof_;
  }

 private:
  bool fill() {
    if (eof_) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, readSize_, 0);
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (n < 0) {
      if (errno == ECONNRESET) eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::size_t readSize_ = 65536;
};

// Leaves the process exactly `spare` free descriptor numbers while it lives: the gaps below
// the highest open descriptor are filled and the soft limit is set just above. The server in
// the same process then meets an exhausted descriptor table. ok() tells whether that worked.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int spare) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) return;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ok_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorSqueeze() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

// Sends one request on a fresh connection and reads one response.
inline std::optional<Response> Exchange(std::uint16_t port, std::string_view raw, bool head = false) {
  Client c(port);
  if (!c.Send(raw)) return std::nullopt;
  return c.Read(head);
}

}  // namespace merovane::http::testing
