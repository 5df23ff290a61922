#include "pg/pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/mutex.h"
#include "pg/connection.h"

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// The pool's own state: the open count, the idle and busy connections, the wait queue and
// the abandonment of queries. What one connection does is in pg/connection.h.
struct Pool::Impl {
  // A place in the open count held by a query, with its connection once there is one. It is
  // given back through release. Destroyed while still holding its place (the query coroutine
  // was destroyed while suspended, as when its io_context ends with the query in flight, or a
  // hand-over never ran), it takes the connection out of busy, gives the place back and
  // closes the connection, asking the server to cancel a statement left running.
  struct Lease {
    Impl* impl = nullptr;  // null when the lease holds nothing
    std::unique_ptr<Connection> conn;

    Lease() = default;
    explicit Lease(Impl* i, std::unique_ptr<Connection> c = nullptr) : impl(i), conn(std::move(c)) {}
    Lease(Lease&& o) noexcept : impl(std::exchange(o.impl, nullptr)), conn(std::move(o.conn)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        impl = std::exchange(o.impl, nullptr);
        conn = std::move(o.conn);
      }
      return *this;
    }
    ~Lease() { reset(); }

    // Gives the place back and closes the connection. Requires that mu is not held.
    void reset() {
      if (Impl* i = std::exchange(impl, nullptr)) i->discard(std::move(conn));
    }
    // The connection, whose place the caller now accounts for.
    std::unique_ptr<Connection> take() {
      impl = nullptr;
      return std::move(conn);
    }
  };
  using ConnResult = Result<Lease>;

  // What a waiter receives: a connection, or the right to open one (a lease without a
  // connection: the open count already includes it), or the news that the pool closed or
  // that the query was abandoned.
  struct Grant {
    Lease lease;
    bool closed = false;
    bool abandoned = false;
    // Set when the connection comes with the waiter's statement sent already (see release):
    // the connection is counted busy and the statement running, so that the waiter only reads
    // the answer.
    std::optional<Connection::Sent> sent = std::nullopt;
  };

  // What a query that can be abandoned shares with its stop callback and with the cancel
  // request sent for it. Where both locks are held, the pool's (Impl::mu) is taken first:
  // under it, a stop and a change to the wait queue or to busy happen as one step.
  struct Abandon {
    enum class Cancel { kNone, kSending, kSent };
    Mutex mu;
    bool requested MEROVANE_GUARDED_BY(mu) = false;  // stop was requested
    // The cancel handle of the connection running the statement.
    std::shared_ptr<PGcancel> running MEROVANE_GUARDED_BY(mu);
    Cancel cancel MEROVANE_GUARDED_BY(mu) = Cancel::kNone;  // the cancel request for that statement
    // An eventfd, owned here, written once the request is out.
    int wakeFd MEROVANE_GUARDED_BY(mu) = -1;
    Abandon() = default;
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    ~Abandon() {
      if (wakeFd >= 0) ::close(wakeFd);
    }
  };

  // Resumes a waiting query on its own executor with what it receives: later, or, when now is
  // set and the caller runs on that executor, at once. Called once, without mu: the hand-over
  // to an executor whose io_context has shut down is destroyed at once, and a lease in the
  // grant then takes mu.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(Grant g, bool now) = 0;
  };

  // Hands a grant to a suspended query. The grant goes first when this is destroyed without
  // running (its io_context ended): the handler holds the query's coroutine, which keeps the
  // pool alive for the grant's lease.
  template <class Handler>
  struct Resume {
    Handler handler;
    Grant grant;
    void operator()() { std::move(handler)(std::move(grant)); }
  };

  template <class Handler>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(Handler&& h) : handler(std::move(h)) {}
    void resume(Grant g, bool now) override {
      auto hex = asio::get_associated_executor(handler);
      Resume<Handler> r{std::move(handler), std::move(g)};
      if (now) {
        asio::dispatch(hex, std::move(r));
      } else {
        asio::post(hex, std::move(r));
      }
    }
    Handler handler;
  };

  struct Waiter {
    bool alwaysNew;
    Abandon* owner;  // identifies a waiter that can be abandoned; null otherwise
    std::unique_ptr<Resumer> resumer;
    // The io_context the waiter runs on, and its statement when whoever gives it a connection
    // may send it (null otherwise). The statement lives in the waiter's coroutine, which the
    // waiter (its resumer) keeps alive.
    const void* context = nullptr;
    const std::string* sql = nullptr;
    // How many times, while first in the queue, this waiter saw a connection go to a later
    // waiter on the io_context that gave it back (see pickWaiterLocked).
    int passedOver = 0;
    void give(Grant g, bool now) { resumer->resume(std::move(g), now); }
  };

  std::unique_ptr<Connector> connector;
  PoolOptions opts;

  Mutex mu;
  std::deque<std::unique_ptr<Connection>> idle MEROVANE_GUARDED_BY(mu);
  int open MEROVANE_GUARDED_BY(mu) = 0;
  std::deque<Waiter> waiters MEROVANE_GUARDED_BY(mu);
  std::vector<Connection*> busy MEROVANE_GUARDED_BY(mu);  // connections running a statement
  bool closed MEROVANE_GUARDED_BY(mu) = false;

  // Sends the cancel requests of abandoned queries, one at a time: PQcancel opens a
  // connection to the server and waits until the server closes it.
  asio::thread_pool cancels{1};

  // The cancel requests still queued go out before the pool's state goes away.
  ~Impl() { cancels.join(); }

  static Error closedError() {
    return Error(ErrorKind::kCancelled, std::string(kErrorTag) + "connection pool closed");
  }
  static Error abandonedError() {
    return Error(ErrorKind::kCancelled, std::string(kErrorTag) + "query abandoned");
  }

  // The io_context of ex, for comparing with Connection::context.
  static const void* contextOf(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context);
  }

  // Whether the query of st (if any) was abandoned.
  static bool stopRequested(Abandon* st) {
    if (st == nullptr) return false;
    MutexLock l(st->mu);
    return st->requested;
  }

  // Hands freed capacity to waiters, oldest first: counts their places and moves them to
  // granted, which the caller tells with grantPlaces once mu is given back.
  void openForWaitersLocked(std::vector<Waiter>& granted) MEROVANE_REQUIRES(mu) {
    while (!waiters.empty() && open < opts.maxOpen) {
      granted.push_back(std::move(waiters.front()));
      waiters.pop_front();
      ++open;
    }
  }

  // Tells waiters that they may open a connection in the place counted for them. Requires that
  // mu is not held: when a waiter's io_context has shut down, asio destroys the hand-over at
  // once, and its lease gives the place back through discard, which takes mu.
  void grantPlaces(std::vector<Waiter>& granted) MEROVANE_EXCLUDES(mu) {
    for (Waiter& w : granted) w.give(Grant{Lease(this)}, false);
  }

  // The waiter that a connection given back on the io_context from receives: the oldest
  // waiter on that io_context, unless the oldest waiter of all runs elsewhere and has been
  // passed over opts.maxPassOver times already (or needs a new connection), in which case
  // that one. Kept on one io_context, a connection's socket stays in that context's reactor
  // and its next statement is sent and read by the same thread, with no thread to wake and
  // no socket to move; the bound keeps every waiter's turn within maxPassOver hand-overs of
  // strict arrival order, so that an io_context with fewer connections than waiters still
  // gets its share. The search looks a bounded distance into the queue.
  std::deque<Waiter>::iterator pickWaiterLocked(const void* from) MEROVANE_REQUIRES(mu) {
    constexpr std::size_t kSearch = 64;
    Waiter& first = waiters.front();
    if (from == nullptr || first.context == from || first.alwaysNew || first.passedOver >= opts.maxPassOver) {
      return waiters.begin();
    }
    const auto end = waiters.begin() + static_cast<std::ptrdiff_t>(std::min(kSearch, waiters.size()));
    auto it = std::find_if(waiters.begin() + 1, end, [from](const Waiter& w) { return w.context == from; });
    if (it == end) return waiters.begin();
    ++first.passedOver;
    return it;
  }

  // Takes a connection back from a query that ran on the io_context from (null when none):
  // closes it when broken or when the pool is closed, else hands it to a waiter (see
  // pickWaiterLocked), else keeps it idle (or closes it beyond maxIdle).
  //
  // A waiter on another io_context resumes only once its thread gets to it, and the connection
  // would sit idle meanwhile: its statement is sent here, by the thread that gave the
  // connection back, and the waiter only reads the answer. Under mu, in one step with taking
  // the waiter out of the queue, the connection is counted busy and the statement running, so
  // that a stop or a close from then on cancels it as any running statement (the waiter was
  // still queued, so it had not been abandoned). A waiter on the same io_context is resumed at
  // once instead and sends its statement itself.
  void release(Lease lease, bool broken, const void* from) MEROVANE_EXCLUDES(mu) {
    std::unique_ptr<Connection> c = lease.take();
    std::unique_ptr<Connection> drop;
    std::optional<Waiter> handOver;  // receives c once mu is given back
    bool sendFirst = false;          // the hand-over sends the waiter's statement
    std::vector<Waiter> granted;     // places to open, told once mu is given back
    {
      MutexLock l(mu);
      if (auto it = std::find(busy.begin(), busy.end(), c.get()); it != busy.end()) {
        *it = busy.back();  // order does not matter
        busy.pop_back();
      }
      if (broken || closed) {
        drop = std::move(c);
        --open;
        openForWaitersLocked(granted);
      } else if (!waiters.empty()) {
        auto picked = pickWaiterLocked(from);
        Waiter w = std::move(*picked);
        waiters.erase(picked);
        if (w.alwaysNew) {
          drop = std::move(c);  // its place in the open count passes to the waiter's new connection
          granted.push_back(std::move(w));
        } else {
          sendFirst = w.sql != nullptr && w.context != from;
          if (sendFirst) {
            if (w.owner != nullptr) {
              MutexLock sl(w.owner->mu);
              w.owner->running = c->cancelHandle();
            }
            busy.push_back(c.get());
          }
          handOver.emplace(std::move(w));
        }
      } else if (static_cast<int>(idle.size()) < opts.maxIdle) {
        idle.push_back(std::move(c));
      } else {
        drop = std::move(c);
        --open;
      }
    }
    if (handOver) {
      std::optional<Connection::Sent> sent;
      if (sendFirst) sent = c->send(*handOver->sql);
      handOver->give(Grant{Lease(this, std::move(c)), false, false, sent}, true);
    }
    grantPlaces(granted);
    // drop closes its connection here, outside the lock.
  }

  // Lease's way out when it still holds its place: see Lease.
  void discard(std::unique_ptr<Connection> c) MEROVANE_EXCLUDES(mu) {
    std::shared_ptr<PGcancel> running;
    std::vector<Waiter> granted;
    {
      MutexLock l(mu);
      if (c) {
        if (auto it = std::find(busy.begin(), busy.end(), c.get()); it != busy.end()) {
          *it = busy.back();
          busy.pop_back();
          running = c->cancelHandle();
        }
      }
      --open;
      openForWaitersLocked(granted);
    }
    grantPlaces(granted);
    // The connection closes at once, so the request can reach no other statement; without
    // it the server would run the statement to its end.
    if (running) sendCancel(std::move(running), nullptr);
    // c closes here, outside the lock.
  }

  // Asks the server, on the cancel thread, to cancel the statement running on the connection
  // of handle. For an abandoned query's statement, st then records that the request is out
  // and wakes the query if it waits for that.
  void sendCancel(std::shared_ptr<PGcancel> handle, std::shared_ptr<Abandon> st) {
    asio::post(cancels, [handle = std::move(handle), st = std::move(st)] {
      requestCancel(*handle);
      if (!st) return;
      MutexLock l(st->mu);
      st->cancel = Abandon::Cancel::kSent;
      if (st->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(st->wakeFd, &one, sizeof one);
      }
    });
  }

  // The stop callback of a query that can be abandoned. It runs on the thread that requests
  // the stop, so it only takes mu briefly and hands blocking work to the cancel thread.
  void abandon(const std::shared_ptr<Abandon>& st) MEROVANE_EXCLUDES(mu) {
    std::optional<Waiter> dequeued;
    std::shared_ptr<PGcancel> running;
    {
      MutexLock l(mu);
      MutexLock sl(st->mu);
      st->requested = true;
      auto it = std::find_if(waiters.begin(), waiters.end(),
                             [&](const Waiter& w) { return w.owner == st.get(); });
      if (it != waiters.end()) {
        // The others keep their order; the query held no place in the open count.
        dequeued.emplace(std::move(*it));
        waiters.erase(it);
      } else if (st->running && st->cancel == Abandon::Cancel::kNone) {
        st->cancel = Abandon::Cancel::kSending;
        running = st->running;
      }
    }
    if (dequeued) dequeued->give(Grant{Lease(), false, true}, false);
    if (running) sendCancel(std::move(running), st);
  }

  struct OnStop {
    Impl* impl;
    std::shared_ptr<Abandon> st;
    void operator()() const noexcept { impl->abandon(st); }
  };

  // Waits until the cancel request sent for st's statement has reached the server. False
  // when it cannot wait: the connection must then be closed rather than given back.
  awaitable<bool> awaitCancelSent(asio::any_io_executor ex, Abandon& st) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) co_return false;
    bool wait = false;
    {
      MutexLock l(st.mu);
      if (st.cancel == Abandon::Cancel::kSending) {
        st.wakeFd = fd;  // st closes it
        wait = true;
      }
    }
    if (!wait) {
      ::close(fd);
      co_return true;
    }
    co_return !co_await waitReadableChecked(ex, fd);
  }

  awaitable<ConnResult> openCounted(asio::any_io_executor ex, Lease place) {
    auto r = co_await connector->connect(ex);
    if (r.err) {
      place.reset();  // gives the place back to the waiters
      co_return ConnResult{{}, r.err};
    }
    place.conn = std::move(r.value);
    co_return ConnResult{std::move(place), {}};
  }

  // A connection for a query: an idle one, a new one, or one given back by another query.
  // With st, a query abandoned meanwhile gets none: it leaves the queue at once. With sql and
  // sent, a query that waits may be given the connection with sql sent already (see
  // release): sent then tells how the sending went.
  awaitable<ConnResult> acquire(asio::any_io_executor ex, bool alwaysNew, Abandon* st,
                                const std::string* sql = nullptr,
                                std::optional<Connection::Sent>* sent = nullptr) {
    std::unique_ptr<Connection> drop;
    enum { kTook, kOpen, kWait, kClosed, kAbandoned } step;
    std::unique_ptr<Connection> took;
    {
      MutexLock l(mu);
      if (closed) {
        step = kClosed;
      } else if (stopRequested(st)) {
        step = kAbandoned;
      } else if (!alwaysNew && !idle.empty()) {
        // The oldest idle connection whose socket waits on this io_context already, else the
        // oldest: a connection that moves to another io_context is registered anew there.
        auto it = std::find_if(idle.begin(), idle.end(),
                               [home = contextOf(ex)](const auto& c) { return c->context() == home; });
        if (it == idle.end()) it = idle.begin();
        took = std::move(*it);
        idle.erase(it);
        step = kTook;
      } else if (open < opts.maxOpen) {
        ++open;
        step = kOpen;
      } else if (alwaysNew && !idle.empty()) {
        drop = std::move(idle.front());  // its place goes to the new connection
        idle.pop_front();
        step = kOpen;
      } else {
        step = kWait;
      }
    }
    drop.reset();
    if (step == kClosed) co_return ConnResult{{}, closedError()};
    if (step == kAbandoned) co_return ConnResult{{}, abandonedError()};
    if (step == kTook) co_return ConnResult{Lease(this, std::move(took)), {}};
    if (step == kOpen) co_return co_await openCounted(ex, Lease(this));
    Grant g = co_await asio::async_initiate<decltype(use_awaitable), void(Grant)>(
        [this, alwaysNew, st, sql, home = contextOf(ex)](auto handler) {
          auto r = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
          std::optional<Grant> refused;  // told once mu is given back
          {
            MutexLock l(mu);
            if (closed || stopRequested(st)) {
              refused.emplace(Grant{Lease(), closed, !closed});
            } else {
              // A connection handed over at once sends the waiter's statement before the
              // thread that gave it back goes on (to decode and print its own result), so the
              // database does not sit idle meanwhile.
              waiters.push_back(Waiter{alwaysNew, st, std::move(r), home, sql});
            }
          }
          if (refused) r->resume(std::move(*refused), false);
        },
        use_awaitable);
    if (g.closed) co_return ConnResult{{}, closedError()};
    if (g.abandoned) co_return ConnResult{{}, abandonedError()};
    if (g.lease.conn) {
      if (sent != nullptr) *sent = g.sent;
      co_return ConnResult{std::move(g.lease), {}};
    }
    if (st != nullptr) {
      // Abandoned after it was given the right to open a connection: the place goes back.
      if (stopRequested(st)) {
        g.lease.reset();
        co_return ConnResult{{}, abandonedError()};
      }
    }
    co_return co_await openCounted(ex, std::move(g.lease));
  }

  awaitable<Result<Rows>> run(std::string sql, std::stop_token abandoned) {
    // Only a query that can be abandoned pays for it: the shared state and the callback.
    std::shared_ptr<Abandon> st;
    std::optional<std::stop_callback<OnStop>> onStop;
    if (abandoned.stop_possible()) {
      if (abandoned.stop_requested()) co_return Result<Rows>{{}, abandonedError()};
      st = std::make_shared<Abandon>();
      onStop.emplace(abandoned, OnStop{this, st});  // runs at once if stop came meanwhile
    }
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    const void* home = contextOf(ex);
    Result<Rows> out;
    // Two attempts on an idle or new connection, then one on a new connection; a further
    // attempt only when the previous one found its connection broken and the query was not
    // abandoned.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::optional<Connection::Sent> sent;
      auto c = co_await acquire(ex, attempt == 2, st.get(), &sql, &sent);
      if (c.err) {
        out = Result<Rows>{{}, c.err};
        break;
      }
      bool gone = false;
      if (!sent) {
        MutexLock l(mu);
        if (st) {
          MutexLock sl(st->mu);
          gone = st->requested;
          if (!gone) st->running = c.value.conn->cancelHandle();
        }
        if (!gone) busy.push_back(c.value.conn.get());
      }
      if (gone) {
        // Abandoned while it got the connection: the statement is not sent.
        release(std::move(c.value), false, home);
        out = Result<Rows>{{}, abandonedError()};
        break;
      }
      // (Not a conditional expression: g++ 12 mishandles co_await in one.)
      Attempt a;
      if (sent) {
        a = co_await c.value.conn->answer(ex, *sent);
      } else {
        a = co_await c.value.conn->exec(ex, sql);
      }
      if (st) {
        // The statement is over: a stop from now on sends no cancel request. One sent already
        // must reach the server before the connection goes back to the pool. PQcancel returns
        // once the server has taken the request and signalled the backend, which is then
        // either still in this statement or idle, and an idle backend drops the request before
        // it reads its next statement. Given back earlier, the connection could start another
        // query's statement first, and that statement would be the one cancelled.
        bool sending;
        {
          MutexLock l(st->mu);
          st->running.reset();
          sending = st->cancel == Abandon::Cancel::kSending;
        }
        if (sending && !co_await awaitCancelSent(ex, *st)) a.broken = true;
      }
      release(std::move(c.value), a.broken, home);
      out = std::move(a.result);
      if (!a.broken) break;
      MutexLock l(mu);
      if (closed || stopRequested(st.get())) break;  // an abandoned statement is not sent again
    }
    onStop.reset();  // no lock is held: the callback may be running and take them
    co_return out;
  }

  void shutdown() MEROVANE_EXCLUDES(mu) {
    std::deque<std::unique_ptr<Connection>> drop;
    std::vector<std::shared_ptr<PGcancel>> running;
    std::deque<Waiter> refused;  // told once mu is given back
    {
      MutexLock l(mu);
      if (closed) return;
      closed = true;
      refused.swap(waiters);
      open -= static_cast<int>(idle.size());
      drop.swap(idle);
      for (Connection* c : busy) {
        if (c->cancelHandle()) running.push_back(c->cancelHandle());
      }
    }
    for (Waiter& w : refused) w.give(Grant{Lease(), true}, false);
    // Running statements are cancelled; their connections close when given back. A request
    // waits for the server, so it is sent without the lock; the handles are shared, so a
    // statement that ends meanwhile and closes its connection leaves them valid.
    for (const auto& h : running) requestCancel(*h);
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Pool>> Pool::create(const std::string& conninfo, PoolOptions opts) {
  auto connector = Connector::create(conninfo);
  if (connector.err) return {{}, connector.err};
  auto impl = std::make_unique<Impl>();
  impl->connector = std::move(connector.value);
  impl->opts = opts;
  if (impl->opts.maxOpen < 1) impl->opts.maxOpen = 1;
  if (impl->opts.maxIdle < 0) impl->opts.maxIdle = 0;
  return {std::shared_ptr<Pool>(new Pool(std::move(impl))), {}};
}

Pool::~Pool() { impl_->shutdown(); }

void Pool::close() { impl_->shutdown(); }

awaitable<Result<Rows>> Pool::query(std::string sql, std::stop_token abandoned) {
  auto self = shared_from_this();  // keeps the pool alive while the query runs
  co_return co_await impl_->run(std::move(sql), std::move(abandoned));
}

Error Pool::ping() {
  asio::io_context ioc;
  Error out;
  auto self = shared_from_this();
  asio::co_spawn(
      ioc,
      [self, &out]() -> awaitable<void> {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto c = co_await self->impl_->acquire(ex, false, nullptr);
        if (!c.err) self->impl_->release(std::move(c.value), false, Impl::contextOf(ex));
        out = c.err;
      },
      asio::detached);
  ioc.run();
  return out;
}

PoolStats Pool::stats() {
  MutexLock l(impl_->mu);
  return PoolStats{impl_->open, static_cast<int>(impl_->idle.size()),
                   static_cast<int>(impl_->waiters.size())};
}

}  // namespace merovane::pg
