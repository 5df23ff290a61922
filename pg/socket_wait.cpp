#include "pg/socket_wait.h"

#include <poll.h>

#include <algorithm>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// One per io_context that waited on a registered socket. Its shutdown, which runs before the
// reactor's (the service is created after the reactor), releases and drops every registration
// it holds.
class SocketWatches : public asio::execution_context::service {
 public:
  using key_type = SocketWatches;
  static inline asio::execution_context::id id;

  explicit SocketWatches(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<WatchSet>()) {}

  const std::shared_ptr<WatchSet>& set() const { return set_; }

 private:
  void shutdown() override {
    MutexLock l(set_->mu);
    set_->alive = false;
    for (SocketRegistration* r : set_->sockets) r->releaseAtShutdown();
    set_->sockets.clear();
  }

  std::shared_ptr<WatchSet> set_;
};

void SocketRegistration::releaseAtShutdown() {
  if (sock_) {
    sock_->release();
    sock_.reset();
  }
}

void SocketRegistration::drop() {
  if (!set_) return;
  {
    // set_ keeps the set (and its mutex) alive until the lock is given back: it may be the
    // last reference once its io_context ended.
    MutexLock l(set_->mu);
    if (sock_) {
      sock_->release();
      sock_.reset();
    }
    std::erase(set_->sockets, this);
  }
  set_.reset();
}

asio::posix::stream_descriptor* SocketRegistration::on(const asio::any_io_executor& ex, int fd) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // An I/O object first, so that the reactor exists before the service (which must shut down
  // before the reactor).
  asio::posix::stream_descriptor sock(ex);
  const std::shared_ptr<WatchSet>& set = asio::use_service<SocketWatches>(ctx).set();
  if (set_ == set) {
    if (asio::posix::stream_descriptor* s = current()) return s;
  }
  drop();
  boost::system::error_code ec;
  sock.assign(fd, ec);
  if (ec) return nullptr;
  set_ = set;
  {
    MutexLock l(set_->mu);
    if (set_->alive) {
      sock_ = std::make_unique<asio::posix::stream_descriptor>(std::move(sock));
      set_->sockets.push_back(this);
      return sock_.get();
    }
  }
  sock.release();
  set_.reset();
  return nullptr;
}

namespace internal {
bool readyNow(int fd, bool forRead) {
  pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace internal

namespace {
// A descriptor that someone else owns, registered for a wait: released, never closed, also
// when the coroutine that waits is destroyed while suspended.
struct BorrowedDescriptor {
  asio::posix::stream_descriptor sock;
  explicit BorrowedDescriptor(const asio::any_io_executor& ex) : sock(ex) {}
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  ~BorrowedDescriptor() {
    if (sock.is_open()) sock.release();
  }
};
}  // namespace

awaitable<boost::system::error_code> waitOnce(asio::any_io_executor ex, int fd, bool forRead) {
  BorrowedDescriptor s(ex);
  boost::system::error_code ec;
  s.sock.assign(fd, ec);
  if (ec) co_return ec;
  co_await s.sock.async_wait(forRead ? asio::posix::stream_descriptor::wait_read
                                     : asio::posix::stream_descriptor::wait_write,
                             asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

awaitable<boost::system::error_code> waitReadableChecked(asio::any_io_executor ex, int fd) {
  BorrowedDescriptor d(ex);
  boost::system::error_code ec;
  d.sock.assign(fd, ec);
  if (ec) co_return ec;
  co_return co_await waitRegistered(d.sock, true);
}

awaitable<boost::system::error_code> waitRegistered(asio::posix::stream_descriptor& sock, bool forRead) {
  co_return co_await waitRegistered(sock, forRead, [] { return Next::kCheck; });
}

}  // namespace merovane::pg
