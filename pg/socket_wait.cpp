#include "pg/socket_wait.h"

#include <poll.h>

#include <algorithm>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {
// Set while RegisteredSocket::wait queues its operation on this thread.
thread_local bool queuing = false;
}  // namespace

namespace internal {
asio::detail::reactor_op::status WaitOp::perform(reactor_op*) { return queuing ? not_done : done; }
}  // namespace internal

std::unique_ptr<RegisteredSocket> RegisteredSocket::make(const asio::any_io_executor& ex, int fd) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::detail::reactor& reactor = asio::use_service<asio::detail::reactor>(ctx);
  // Makes the io_context run the reactor, as asio's own I/O objects do when they are made.
  reactor.init_task();
  return std::unique_ptr<RegisteredSocket>(
      new RegisteredSocket(reactor, asio::use_service<asio::detail::scheduler>(ctx), fd));
}

RegisteredSocket::~RegisteredSocket() {
  if (data_ == nullptr) return;
  reactor_.deregister_descriptor(fd_, data_, false);
  reactor_.cleanup_descriptor_data(data_);
}

bool RegisteredSocket::wait(bool forRead, internal::WaitOp* op) {
  if (data_ == nullptr && forRead) {
    // Joins the reactor with op queued first, so that what is there to read already is
    // reported to op. The reactor counts no work for an operation queued this way, as it does
    // for one it starts: counted here, before the operation can complete on another thread.
    scheduler_.work_started();
    if (int err = reactor_.register_internal_descriptor(asio::detail::reactor::read_op, fd_, data_, op);
        err != 0) {
      // The operation ends through the reactor, as cancelled, with the failure to tell.
      op->failure = boost::system::error_code(err, boost::system::system_category());
      reactor_.deregister_descriptor(fd_, data_, /*closing=*/true);
      reactor_.cleanup_descriptor_data(data_);
      data_ = nullptr;
    }
    return true;
  }
  if (data_ == nullptr) {
    // A first wait for writing: the descriptor joins as asio's own descriptors do, and the
    // wait is queued as any other.
    if (int err = reactor_.register_descriptor(fd_, data_); err != 0) {
      reactor_.cleanup_descriptor_data(data_);
      data_ = nullptr;
      op->failure = boost::system::error_code(err, boost::system::system_category());
      op->ec_ = op->failure;
      reactor_.post_immediate_completion(op, false);
      return true;
    }
  }
  queuing = true;
  reactor_.start_op(forRead ? asio::detail::reactor::read_op : asio::detail::reactor::write_op, fd_,
                    data_, op, false, /*allow_speculative=*/true);
  queuing = false;
  return false;
}

void RegisteredSocket::cancel() {
  if (data_ != nullptr) reactor_.cancel_ops(fd_, data_);
}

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

void SocketRegistration::releaseAtShutdown() { sock_.reset(); }

void SocketRegistration::drop() {
  if (!set_) return;
  {
    // set_ keeps the set (and its mutex) alive until the lock is given back: it may be the
    // last reference once its io_context ended.
    MutexLock l(set_->mu);
    sock_.reset();
    std::erase(set_->sockets, this);
  }
  set_.reset();
  ctx_ = nullptr;
}

RegisteredSocket* SocketRegistration::on(const asio::any_io_executor& ex, int fd) {
  if (fd < 0) return nullptr;  // no socket: libpq's connection is gone
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Registered with this io_context already: a registration that is still held belongs to a
  // live io_context, and a live one is the only one at its address.
  if (&ctx == ctx_) {
    if (RegisteredSocket* s = current()) return s;
  }
  // The reactor first, so that it exists before the service (which must shut down before
  // the reactor).
  asio::use_service<asio::detail::reactor>(ctx);
  const std::shared_ptr<WatchSet>& set = asio::use_service<SocketWatches>(ctx).set();
  if (set_ == set) {
    if (RegisteredSocket* s = current()) return s;
  }
  drop();
  std::unique_ptr<RegisteredSocket> sock = RegisteredSocket::make(ex, fd);
  set_ = set;
  ctx_ = &ctx;
  {
    MutexLock l(set_->mu);
    if (set_->alive) {
      sock_ = std::move(sock);
      set_->sockets.push_back(this);
      return sock_.get();
    }
  }
  set_.reset();
  ctx_ = nullptr;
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
  std::unique_ptr<RegisteredSocket> s = RegisteredSocket::make(ex, fd);
  co_return co_await waitRegistered(*s, true);
}

awaitable<boost::system::error_code> waitRegistered(RegisteredSocket& sock, bool forRead) {
  co_return co_await waitRegistered(sock, forRead, [] { return Next::kCheck; });
}

}  // namespace merovane::pg
