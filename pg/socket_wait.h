#pragma once
// Waiting for a database connection's socket to become readable or writable, from a coroutine
// on an io_context's executor, without blocking its thread.
//
// Three ways to wait:
//  - waitOnce registers the socket for one wait and releases it after. For opening a
//    connection, when libpq may switch sockets between steps:
//
//      boost::system::error_code ec = co_await waitOnce(ex, PQsocket(pg), /*forRead=*/true);
//
//  - A SocketRegistration keeps a connection's socket registered with the reactor of the
//    io_context that last waited on it, so that a statement needs no registration of its
//    own; waitRegistered waits on it, and a wait costs no system call of its own either
//    (asio's async_wait re-arms the descriptor with epoll_ctl on every wait). The socket is
//    registered by its first wait there, with that wait queued already, so that the
//    registration itself reports data that came before it and that wait needs no check:
//
//      RegisteredSocket* s = reg.on(ex, PQsocket(pg));
//      if (s == nullptr) ...;  // cannot wait: treat the connection as broken
//      ec = co_await waitRegistered(*s, /*forRead=*/true);
//
//  - waitReadableChecked waits once for a descriptor that may have been written before the
//    wait began (an eventfd another thread writes).
//
// The registration moves when the socket is used from another io_context, is released by
// drop (which the owner calls before the socket closes), and is released by the io_context
// itself when it shuts down (a SocketWatches service, created after the reactor so that it
// shuts down first, releases every registration it holds). The socket is never closed here:
// it belongs to libpq.
//
// Errors: the waits return the reactor's error code: empty once the socket is ready
// (operation_aborted never reaches the caller), otherwise the failure of the wait (for
// example bad_descriptor). on returns null when the socket cannot be registered or the
// io_context has shut down.
//
// Thread safety: a SocketRegistration belongs to the connection's current user, which uses it
// from one thread at a time; its io_context may shut down on another thread at any moment,
// which the registration's lock covers. The waits resume the caller on its own executor.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/mutex.h"

namespace merovane::pg {

class SocketRegistration;

namespace internal {
// A wait queued with the reactor. The reactor tries an operation once as it is queued when
// the descriptor may be ready (a speculative attempt): a wait declines that attempt, so that
// it is queued as a read would be, without re-arming the descriptor, and completes on the
// reactor's next report for the descriptor (or when cancelled). Its completion function runs
// with a null owner when the operation is destroyed without completing (shutdown).
class WaitOp : public boost::asio::detail::reactor_op {
 public:
  // Set when the descriptor could not be registered for this wait: the wait then ends with it
  // (through the reactor, as cancelled).
  boost::system::error_code failure;

 protected:
  explicit WaitOp(func_type complete)
      : reactor_op(boost::system::error_code(), &WaitOp::perform, complete) {}

 private:
  static status perform(reactor_op*);
};
}  // namespace internal

// A descriptor registered with the reactor of one io_context (the descriptor stays open when
// the registration ends). Its waits are queued without re-arming the descriptor, so that a
// wait costs no system call: the reactor reports changes only (edge-triggered), and a caller
// that may have missed one checks the descriptor after queuing its wait (waitRegistered). The
// descriptor joins the reactor with its first wait for reading queued already: the reactor
// then reports whatever is there to read at that moment, so that wait misses nothing.
// Built on asio's reactor interface (boost::asio::detail::reactor, the epoll reactor here),
// which asio's own descriptors use; a Boost upgrade must keep it.
class RegisteredSocket {
 public:
  // fd for the reactor of ex's io_context, which it joins with its first wait.
  static std::unique_ptr<RegisteredSocket> make(const boost::asio::any_io_executor& ex, int fd);
  ~RegisteredSocket();
  RegisteredSocket(const RegisteredSocket&) = delete;
  RegisteredSocket& operator=(const RegisteredSocket&) = delete;

  int fd() const { return fd_; }
  // Queues op, a wait until the descriptor is ready for reading (or writing), which then
  // belongs to the reactor until it completes. It completes on a thread running the io_context
  // with an empty code once the descriptor is ready, operation_aborted after cancel or when
  // the registration ends (with op->failure set when the descriptor could not join the
  // reactor), or with a null owner when the io_context shuts down. Must be called from a
  // thread running the io_context. True when this wait brought the descriptor to the reactor
  // with op queued already: the wait then sees data that came before it, and needs no check.
  bool wait(bool forRead, internal::WaitOp* op);
  // Ends the queued waits with operation_aborted.
  void cancel();

 private:
  RegisteredSocket(boost::asio::detail::reactor& reactor, boost::asio::detail::scheduler& scheduler, int fd)
      : reactor_(reactor), scheduler_(scheduler), fd_(fd) {}
  boost::asio::detail::reactor& reactor_;
  boost::asio::detail::scheduler& scheduler_;
  int fd_;
  boost::asio::detail::reactor::per_descriptor_data data_ = nullptr;  // null until it joined
};

// What an io_context's SocketWatches service shares with the registrations made through it.
struct WatchSet {
  Mutex mu;
  bool alive MEROVANE_GUARDED_BY(mu) = true;  // false once the io_context shut down
  std::vector<SocketRegistration*> sockets MEROVANE_GUARDED_BY(mu);
};

// A socket's registration with the reactor of one io_context, or none.
class SocketRegistration {
 public:
  SocketRegistration() = default;
  SocketRegistration(const SocketRegistration&) = delete;
  SocketRegistration& operator=(const SocketRegistration&) = delete;
  ~SocketRegistration() { drop(); }

  // The socket fd registered with the reactor of ex's io_context: registers it there
  // (dropping a registration elsewhere) unless it is registered already; it joins that
  // reactor with its first wait. Null when fd is not a descriptor or that io_context has shut
  // down. Must be called from a thread running ex's io_context.
  RegisteredSocket* on(const boost::asio::any_io_executor& ex, int fd);

  // Releases the registration; the socket stays open. Call it before the socket closes.
  void drop();

  // The io_context the socket was last registered with, null when none; only for comparing
  // with another (it may have ended since). Read by the connection's current user, or by
  // whoever holds the connection while it is idle.
  const void* context() const { return ctx_; }

 private:
  friend class SocketWatches;
  // The registered socket, when the running io_context's set is set_: that io_context cannot
  // shut down while one of its handlers runs, so no lock is needed.
  RegisteredSocket* current() MEROVANE_NO_THREAD_SAFETY_ANALYSIS {
    return sock_.get();
  }
  // Called by set_'s io_context as it shuts down, with set_->mu held (the analysis cannot see
  // that the service's set and set_ are the same object).
  void releaseAtShutdown() MEROVANE_NO_THREAD_SAFETY_ANALYSIS;

  // Set and read by the connection's current user only.
  std::shared_ptr<WatchSet> set_;
  // The execution context of set_, so that a statement on the same io_context finds its
  // registration without looking the context's services up.
  const boost::asio::execution_context* ctx_ = nullptr;
  // Reset by set_'s io_context when it shuts down.
  std::unique_ptr<RegisteredSocket> sock_ MEROVANE_GUARDED_BY(set_->mu);
};

// Registers fd for one wait on ex's io_context and waits until it is ready.
boost::asio::awaitable<boost::system::error_code> waitOnce(boost::asio::any_io_executor ex, int fd,
                                                           bool forRead);

// Registers fd for one wait for reading on ex's io_context and waits until it is readable,
// checking after the wait is queued as waitRegistered does: for an event descriptor that
// another thread writes.
boost::asio::awaitable<boost::system::error_code> waitReadableChecked(boost::asio::any_io_executor ex,
                                                                      int fd);

// What waitRegistered does after its act: check whether the socket is ready already, trust
// that it is not, or end the wait at once.
enum class Next { kCheck, kNoCheck, kEnd };

namespace internal {
// Whether the socket is ready now, without waiting.
bool readyNow(int fd, bool forRead);

// A wait that resumes its waiter once two things are over: the wait itself and what its
// initiator does after queuing it (the check). One allocation holds the reactor's operation
// and the waiter's handler.
template <class Handler>
class GateOp final : public WaitOp {
 public:
  explicit GateOp(Handler&& h) : WaitOp(&GateOp::complete), handler_(std::move(h)) {}

  // One of the two is over; the last resumes the waiter on its executor, posted when post is
  // set, else at once when the caller runs there.
  void arrive(bool post) {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (discarded_) {
      delete this;  // the waiter goes with its io_context
      return;
    }
    Handler h = std::move(handler_);
    const boost::system::error_code ec = result_;
    delete this;
    auto hex = boost::asio::get_associated_executor(h);
    auto resume = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
    if (post) {
      boost::asio::post(hex, std::move(resume));
    } else {
      boost::asio::dispatch(hex, std::move(resume));
    }
  }

 private:
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<GateOp*>(base);
    if (owner == nullptr) {
      op->discarded_ = true;
    } else {
      op->result_ = op->failure ? op->failure : op->ec_;
    }
    op->arrive(false);
  }

  Handler handler_;
  boost::system::error_code result_;
  bool discarded_ = false;
  std::atomic<int> pending_{2};  // the wait and the check
};
}  // namespace internal

// Waits on a registered socket until it is ready. The reactor reports changes only, so the
// wait is queued first and then the socket is checked: data that arrived before the wait (an
// answer, an administrator's termination notice, the end of the stream) ends it at once. A
// wait that brings the socket to the reactor needs no check: the reactor reports such data
// itself. The caller resumes only once both the wait and that check are over, so that the
// check never runs beside the caller.
//
// act runs once the wait is queued, before that check, and returns what comes next (a Next).
// It runs on the caller's thread before the caller suspends.
template <class Act>
boost::asio::awaitable<boost::system::error_code> waitRegistered(RegisteredSocket& sock, bool forRead,
                                                                 Act act) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&sock, forRead, &act](auto handler) {
        auto* op = new internal::GateOp<decltype(handler)>(std::move(handler));
        const bool joined = sock.wait(forRead, op);
        const Next next = act();
        if (next == Next::kEnd ||
            (next == Next::kCheck && !joined && internal::readyNow(sock.fd(), forRead))) {
          sock.cancel();
        }
        // The wait may be over already (on another thread of the io_context): the waiter then
        // resumes later, not inside its own initiation.
        op->arrive(/*post=*/true);
      },
      token);
  if (ec == asio::error::operation_aborted) ec = {};  // ended by the check: ready
  co_return ec;
}

// waitRegistered with the check and nothing to do before it.
boost::asio::awaitable<boost::system::error_code> waitRegistered(RegisteredSocket& sock, bool forRead);

}  // namespace merovane::pg
