#include "pg/pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ascii.h"
#include "common/mutex.h"

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const char kTag[] = "pq: ";

// A client encoding name as the server compares them: letters and digits, lower-cased.
bool isUtf8Encoding(std::string_view name) {
  std::string n;
  for (char c : name)
    if (ascii::IsAlpha(c) || ascii::IsDigit(c)) n += ascii::ToLower(c);
  return n == "utf8" || n == "unicode";
}

// A DateStyle setting that leaves the output ISO with month-day-year order.
bool isIsoMdy(std::string_view value) {
  bool iso = false;
  std::string token;
  auto flush = [&]() -> bool {
    if (token.empty()) return true;
    std::string t = ascii::Lower(token);
    token.clear();
    if (t == "iso") {
      iso = true;
      return true;
    }
    return t == "mdy" || t == "us" || t == "noneuropean" || t == "noneuro";
  };
  for (char c : value) {
    if (c == ',' || ascii::IsSpace(c)) {
      if (!flush()) return false;
    } else {
      token += c;
    }
  }
  return flush() && iso;
}

// Splits a libpq "options" value into words: white space separates, a backslash escapes the
// next character.
std::vector<std::string> splitOptions(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      have = true;
    } else if (ascii::IsSpace(c)) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) words.push_back(cur);
  return words;
}

struct Settings {
  // The keyword/value list of every connection; its last entry is "options", which carries the
  // service's own settings after any of the user's.
  std::vector<std::string> keys, values;
  // The connection string or PGOPTIONS has options of the user's own.
  bool userOptions = false;
};

// Whether a failed start-up is a connection pooler refusing the "options" parameter, as
// PgBouncer does unless told to ignore it. libpq has no code for start-up failures, so this is
// the one place where the pool tells an error by its text.
bool refusesOptionsParameter(std::string_view startupError) {
  return startupError.find("unsupported startup parameter: options") != std::string_view::npos;
}

// The oldest server that prints floating-point values exactly without extra_float_digits
// (shortest exact form by default since version 12).
constexpr int kExactFloatsServerVersion = 120000;

// Reads the connection string and the environment, refuses settings the service cannot run
// with and returns the keyword/value list the connections are opened with.
Result<Settings> buildSettings(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (parsed == nullptr) {
    // libpq's message may quote a piece of the string, which can be the password.
    if (errmsg) PQfreemem(errmsg);
    return {{},
            Error(std::string(kTag) +
                  "invalid connection string: expected key=value pairs or a postgresql:// URL")};
  }
  Settings s;
  std::string encoding, options;
  bool haveEncoding = false, haveOptions = false;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "client_encoding") {
      encoding = o->val;
      haveEncoding = true;
    } else if (key == "options") {
      options = o->val;
      haveOptions = true;
    } else {
      s.keys.push_back(key);
      s.values.push_back(o->val);
    }
  }
  PQconninfoFree(parsed);
  if (!haveEncoding) {
    if (const char* e = std::getenv("PGCLIENTENCODING")) {
      encoding = e;
      haveEncoding = true;
    }
  }
  if (!haveOptions) {
    if (const char* e = std::getenv("PGOPTIONS")) options = e;
  }
  s.userOptions = !splitOptions(options).empty();
  if (haveEncoding && !isUtf8Encoding(encoding)) {
    return {{},
            Error(std::string(kTag) + "client_encoding must be UTF8, the connection settings ask for \"" +
                  encoding + "\"")};
  }
  if (const char* e = std::getenv("PGDATESTYLE"); e != nullptr && !isIsoMdy(e)) {
    return {{},
            Error(std::string(kTag) + "DateStyle must be ISO, MDY, the connection settings ask for \"" +
                  std::string(e) + "\"")};
  }
  bool floatDigits = false;
  std::vector<std::string> words = splitOptions(options);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    if (words[i] == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (words[i].rfind("-c", 0) == 0 && words[i].size() > 2) {
      setting = words[i].substr(2);
    } else if (words[i].rfind("--", 0) == 0) {
      setting = words[i].substr(2);
    } else {
      continue;
    }
    size_t eq = setting.find('=');
    std::string name = ascii::Lower(setting.substr(0, eq));
    for (char& c : name)
      if (c == '-') c = '_';
    std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    if (name == "client_encoding" && !isUtf8Encoding(value)) {
      return {{},
              Error(std::string(kTag) +
                    "client_encoding must be UTF8, the connection options ask for \"" + value + "\"")};
    }
    if (name == "datestyle" && !isIsoMdy(value)) {
      return {{},
              Error(std::string(kTag) + "DateStyle must be ISO, MDY, the connection options ask for \"" +
                    value + "\"")};
    }
    if (name == "extra_float_digits") floatDigits = true;
  }
  s.keys.push_back("client_encoding");
  s.values.push_back("UTF8");
  std::string ours = options;
  if (!ours.empty()) ours += ' ';
  ours += "-c DateStyle=ISO,MDY";
  if (!floatDigits) ours += " -c extra_float_digits=2";
  s.keys.push_back("options");
  s.values.push_back(ours);
  return {std::move(s), {}};
}

std::string errorOf(PGconn* pg) {
  std::string msg(ascii::TrimRightSpace(PQerrorMessage(pg)));
  if (msg.empty()) msg = "connection failed";
  return kTag + msg;
}

std::string errorOf(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr && *primary != '\0') return std::string(kTag) + primary;
  std::string msg(ascii::TrimRightSpace(PQresultErrorMessage(res)));
  if (msg.empty()) msg = "unexpected result status " + std::string(PQresStatus(PQresultStatus(res)));
  return kTag + msg;
}

// The sockets of the pool's connections stay registered with the reactor of the io_context
// that last waited on them, so that a statement needs no registration of its own. Each such
// io_context has a SocketWatches service. Its shutdown, which runs before the reactor's (the
// service is created after the reactor), releases and drops every registration it holds; a
// connection drops its registration before it moves to another io_context and before its
// socket closes.
struct WatchedSocket;

// What a SocketWatches service shares with the connections registered through it.
struct WatchSet {
  Mutex mu;
  bool alive MEROVANE_GUARDED_BY(mu) = true;  // false once the io_context shut down
  std::vector<WatchedSocket*> sockets MEROVANE_GUARDED_BY(mu);
};

// A connection's registration.
struct WatchedSocket {
  // Set and read by the connection's current user; another thread reads them only through
  // a set that is not its io_context's set.
  std::shared_ptr<WatchSet> set;
  // Guarded by set->mu when set is not the running io_context's set: its shutdown resets it.
  std::unique_ptr<asio::posix::stream_descriptor> sock;

  WatchedSocket() = default;
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;
  ~WatchedSocket() { drop(); }

  // Releases the registration (the socket stays open).
  void drop() {
    if (!set) return;
    // The set (and its mutex) may be the last reference left once its io_context ended:
    // kept alive until the lock is given back.
    const std::shared_ptr<WatchSet> s = std::move(set);
    MutexLock l(s->mu);
    if (sock) {
      sock->release();
      sock.reset();
    }
    std::erase(s->sockets, this);
  }
};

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
    for (WatchedSocket* w : set_->sockets) {
      if (w->sock) {
        w->sock->release();
        w->sock.reset();
      }
    }
    set_->sockets.clear();
  }

  std::shared_ptr<WatchSet> set_;
};

// Whether the socket is ready now, without waiting.
bool readyNow(int fd, bool forRead) {
  pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0;
}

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

struct Pool::Impl {
  struct Conn {
    PGconn* pg = nullptr;
    // Shared with the cancel requests under way, which may outlive the connection.
    std::shared_ptr<PGcancel> cancel;
    std::string timeZone;
    bool tcp = false;     // a TCP connection (else a Unix-domain socket)
    WatchedSocket watch;  // the socket's registration with an io_context, if any
    ~Conn() {
      watch.drop();  // before the socket closes
      if (pg) PQfinish(pg);
    }
  };

  // A place in the open count held by a query, with its connection once there is one. It is
  // given back through release. Destroyed while still holding its place (the query coroutine
  // was destroyed while suspended, as when its io_context ends with the query in flight, or a
  // hand-over never ran), it takes the connection out of busy, gives the place back and
  // closes the connection, asking the server to cancel a statement left running.
  struct Lease {
    Impl* impl = nullptr;  // null when the lease holds nothing
    std::unique_ptr<Conn> conn;

    Lease() = default;
    explicit Lease(Impl* i, std::unique_ptr<Conn> c = nullptr) : impl(i), conn(std::move(c)) {}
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
    std::unique_ptr<Conn> take() {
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
  };

  // What a query that can be abandoned shares with its stop callback and with the cancel
  // request sent for it. Guarded by mu.
  struct Abandon {
    enum class Cancel { kNone, kSending, kSent };
    bool requested = false;              // stop was requested
    std::shared_ptr<PGcancel> running;   // the cancel handle of the connection running the statement
    Cancel cancel = Cancel::kNone;       // the cancel request for that statement
    int wakeFd = -1;                     // an eventfd, owned here, written once the request is out
    Abandon() = default;
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    ~Abandon() {
      if (wakeFd >= 0) ::close(wakeFd);
    }
  };

  struct Waiter {
    bool alwaysNew;
    const Abandon* owner;  // identifies a waiter that can be abandoned; null otherwise
    // Resumes the waiting query on its own executor: later, or, when now is set and the caller
    // runs on that executor, at once. Called without mu: the hand-over to an executor whose
    // io_context has shut down is destroyed at once, and a lease in the grant then takes mu.
    std::function<void(Grant, bool now)> fn;
  };

  // Hands a grant to a suspended query. The grant goes first when this is destroyed without
  // running (its io_context ended): the handler holds the query's coroutine, which keeps the
  // pool alive for the grant's lease.
  template <class Handler>
  struct Resume {
    std::shared_ptr<Handler> handler;
    Grant grant;
    void operator()() { std::move(*handler)(std::move(grant)); }
  };

  struct Attempt {
    Result<Rows> result;
    bool broken = false;
  };

  Settings settings;
  std::vector<const char*> keyPtrs, valuePtrs;
  // The server refused the "options" parameter once: connections are opened without it.
  std::atomic<bool> withoutOptions{false};
  PoolOptions opts;

  // Also guards the fields of every Abandon (the analysis cannot name that lock there).
  Mutex mu;
  std::deque<std::unique_ptr<Conn>> idle MEROVANE_GUARDED_BY(mu);
  int open MEROVANE_GUARDED_BY(mu) = 0;
  std::deque<Waiter> waiters MEROVANE_GUARDED_BY(mu);
  std::vector<Conn*> busy MEROVANE_GUARDED_BY(mu);  // connections running a statement
  bool closed MEROVANE_GUARDED_BY(mu) = false;

  // Sends the cancel requests of abandoned queries, one at a time: PQcancel opens a
  // connection to the server and waits until the server closes it.
  asio::thread_pool cancels{1};

  // The cancel requests still queued go out before the pool's state goes away.
  ~Impl() { cancels.join(); }

  static Error closedError() { return Error(std::string(kTag) + "connection pool closed"); }
  static Error abandonedError() { return Error(std::string(kTag) + "query abandoned"); }

  // Waits until the connection's current socket is ready. The socket is registered afresh
  // for each wait: libpq may switch sockets while connecting, and a fresh registration
  // reports data that arrived before it, which an edge-triggered wait would miss.
  static awaitable<boost::system::error_code> waitSocket(asio::any_io_executor ex, PGconn* pg,
                                                         bool forRead) {
    BorrowedDescriptor s(ex);  // the socket is libpq's to close
    boost::system::error_code ec;
    s.sock.assign(PQsocket(pg), ec);
    if (ec) co_return ec;
    co_await s.sock.async_wait(forRead ? asio::posix::stream_descriptor::wait_read
                                       : asio::posix::stream_descriptor::wait_write,
                               asio::redirect_error(use_awaitable, ec));
    co_return ec;
  }

  // The connection's socket registered with the reactor of ex's io_context: registers it
  // there (dropping a registration elsewhere) unless it is registered already. Null when the
  // registration fails.
  static asio::posix::stream_descriptor* watched(asio::any_io_executor ex, Conn& c) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    // An I/O object first, so that the reactor exists before the service (which must shut
    // down before the reactor).
    asio::posix::stream_descriptor sock(ex);
    const std::shared_ptr<WatchSet>& set = asio::use_service<SocketWatches>(ctx).set();
    if (c.watch.set == set && c.watch.sock) return c.watch.sock.get();
    c.watch.drop();
    boost::system::error_code ec;
    sock.assign(PQsocket(c.pg), ec);
    if (ec) return nullptr;
    MutexLock l(set->mu);
    if (!set->alive) {
      sock.release();
      return nullptr;
    }
    c.watch.sock = std::make_unique<asio::posix::stream_descriptor>(std::move(sock));
    c.watch.set = set;
    set->sockets.push_back(&c.watch);
    return c.watch.sock.get();
  }

  // Waits on a registered socket until it is ready. The reactor reports changes only, so the
  // wait is queued first and then the socket is checked: data that arrived before the wait
  // (an answer, an administrator's termination notice, the end of the stream) ends it at
  // once. The caller resumes only once both the wait and that check are over, so that the
  // check never runs beside the caller.
  //
  // act runs once the wait is queued, before that check, and says what comes next: the
  // check, no check, or the end of the wait at once.
  enum class Next { kCheck, kNoCheck, kEnd };
  template <class Act>
  static awaitable<boost::system::error_code> waitWatched(asio::posix::stream_descriptor& sock,
                                                          bool forRead, Act act) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&sock, forRead, &act](auto handler) {
          using Handler = decltype(handler);
          struct Gate {
            explicit Gate(Handler&& h) : handler(std::move(h)) {}
            Handler handler;
            boost::system::error_code ec;
            std::atomic<int> pending{2};  // the wait and the check
          };
          auto gate = std::make_shared<Gate>(std::move(handler));
          sock.async_wait(forRead ? asio::posix::stream_descriptor::wait_read
                                  : asio::posix::stream_descriptor::wait_write,
                          [gate](boost::system::error_code e) {
                            gate->ec = e;
                            if (gate->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                              auto hex = asio::get_associated_executor(gate->handler);
                              asio::dispatch(hex, [gate]() mutable {
                                std::move(gate->handler)(gate->ec);
                              });
                            }
                          });
          const Next next = act();
          if (next == Next::kEnd || (next == Next::kCheck && readyNow(sock.native_handle(), forRead))) {
            sock.cancel();
          }
          if (gate->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            auto hex = asio::get_associated_executor(gate->handler);
            asio::post(hex, [gate]() mutable { std::move(gate->handler)(gate->ec); });
          }
        },
        token);
    if (ec == asio::error::operation_aborted) ec = {};  // ended by the check: ready
    co_return ec;
  }
  static awaitable<boost::system::error_code> waitWatched(asio::posix::stream_descriptor& sock,
                                                          bool forRead) {
    co_return co_await waitWatched(sock, forRead, [] { return Next::kCheck; });
  }

  using OpenResult = Result<std::unique_ptr<Conn>>;

  // Opens a connection with the service's settings in the "options" parameter. A server (a
  // connection pooler) that refuses that parameter is asked again without it, unless the
  // user's own options would be lost; the connection must then be usable as it is, and every
  // later connection goes without it at once.
  awaitable<OpenResult> connect(asio::any_io_executor ex) {
    if (!withoutOptions.load(std::memory_order_relaxed)) {
      OpenResult r = co_await connectWith(ex, false);
      if (!r.err || !refusesOptionsParameter(r.err.message())) co_return r;
      if (settings.userOptions) {
        co_return OpenResult{
            {}, Error(std::string(kTag) +
                      "the server (a connection pooler) refuses the options connection parameter, "
                      "and the connection string or PGOPTIONS sets options that would be lost: "
                      "set them on the database role instead (see the README, \"Behind a "
                      "connection pooler or replicas\")")};
      }
      withoutOptions.store(true, std::memory_order_relaxed);
    }
    co_return co_await connectWith(ex, true);
  }

  // Opens a connection, with or without the "options" parameter (the last of the list).
  awaitable<OpenResult> connectWith(asio::any_io_executor ex, bool plain) {
    auto conn = std::make_unique<Conn>();
    std::vector<const char*> keys = keyPtrs, values = valuePtrs;
    if (plain) {
      keys.erase(keys.end() - 2);
      values.erase(values.end() - 2);
    }
    conn->pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn->pg == nullptr) co_return OpenResult{{}, Error(std::string(kTag) + "out of memory")};
    if (PQstatus(conn->pg) == CONNECTION_BAD) co_return OpenResult{{}, Error(errorOf(conn->pg))};
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) co_return OpenResult{{}, Error(errorOf(conn->pg))};
      auto ec = co_await waitSocket(ex, conn->pg, st == PGRES_POLLING_READING);
      if (ec) co_return OpenResult{{}, Error(std::string(kTag) + ec.message())};
      st = PQconnectPoll(conn->pg);
    }
    if (PQsetnonblocking(conn->pg, 1) != 0) co_return OpenResult{{}, Error(errorOf(conn->pg))};
    const char* enc = PQparameterStatus(conn->pg, "client_encoding");
    if (enc == nullptr || std::string_view(enc) != "UTF8") {
      co_return OpenResult{{}, Error(std::string(kTag) + "the server set client_encoding \"" +
                                     (enc ? enc : "") + "\" for the connection; UTF8 is needed")};
    }
    const char* ds = PQparameterStatus(conn->pg, "DateStyle");
    if (plain && (ds == nullptr || std::string_view(ds) != "ISO, MDY")) {
      // The order of a query's own date literals follows it, so nothing else will do.
      const char* user = PQuser(conn->pg);
      co_return OpenResult{
          {}, Error(std::string(kTag) + "the server's DateStyle is \"" + (ds ? ds : "") +
                    "\", and a connection pooler refuses to let the service set it to ISO, MDY: "
                    "set it for the database role (ALTER ROLE " + (user ? user : "...") +
                    " SET DateStyle = 'ISO, MDY')")};
    }
    if (ds == nullptr || std::string_view(ds) != "ISO, MDY") {
      co_return OpenResult{{}, Error(std::string(kTag) + "the server set DateStyle \"" + (ds ? ds : "") +
                                     "\" for the connection; ISO, MDY is needed")};
    }
    if (plain && PQserverVersion(conn->pg) < kExactFloatsServerVersion) {
      const char* version = PQparameterStatus(conn->pg, "server_version");
      co_return OpenResult{
          {}, Error(std::string(kTag) + "the server runs PostgreSQL " + (version ? version : "?") +
                    ", which prints floating-point values exactly only with extra_float_digits, "
                    "and a connection pooler refuses to let the service set it: PostgreSQL 12 or "
                    "later is needed behind such a pooler")};
    }
    const char* tz = PQparameterStatus(conn->pg, "TimeZone");
    conn->timeZone = tz ? tz : "";
    if (PGcancel* cancel = PQgetCancel(conn->pg)) conn->cancel.reset(cancel, PQfreeCancel);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(PQsocket(conn->pg), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      conn->tcp = addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
    }
    co_return OpenResult{std::move(conn), {}};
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
    for (Waiter& w : granted) w.fn(Grant{Lease(this)}, false);
  }

  void release(Lease lease, bool broken) {
    std::unique_ptr<Conn> c = lease.take();
    std::unique_ptr<Conn> drop;
    std::optional<Waiter> handOver;  // receives c once mu is given back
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
        Waiter w = std::move(waiters.front());
        waiters.pop_front();
        if (w.alwaysNew) {
          drop = std::move(c);  // its place in the open count passes to the waiter's new connection
          granted.push_back(std::move(w));
        } else {
          handOver.emplace(std::move(w));
        }
      } else if (static_cast<int>(idle.size()) < opts.maxIdle) {
        idle.push_back(std::move(c));
      } else {
        drop = std::move(c);
        --open;
      }
    }
    if (handOver) handOver->fn(Grant{Lease(this, std::move(c))}, true);
    grantPlaces(granted);
    // drop closes its connection here, outside the lock.
  }

  // Lease's way out when it still holds its place: see Lease.
  void discard(std::unique_ptr<Conn> c) {
    std::shared_ptr<PGcancel> running;
    std::vector<Waiter> granted;
    {
      MutexLock l(mu);
      if (c) {
        if (auto it = std::find(busy.begin(), busy.end(), c.get()); it != busy.end()) {
          *it = busy.back();
          busy.pop_back();
          running = c->cancel;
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
    asio::post(cancels, [this, handle = std::move(handle), st = std::move(st)] {
      char buf[256];
      // A request that fails leaves the statement to end on its own.
      PQcancel(handle.get(), buf, sizeof buf);
      if (!st) return;
      MutexLock l(mu);
      st->cancel = Abandon::Cancel::kSent;
      if (st->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(st->wakeFd, &one, sizeof one);
      }
    });
  }

  // The stop callback of a query that can be abandoned. It runs on the thread that requests
  // the stop, so it only takes mu briefly and hands blocking work to the cancel thread.
  void abandon(const std::shared_ptr<Abandon>& st) {
    std::optional<Waiter> dequeued;
    std::shared_ptr<PGcancel> running;
    {
      MutexLock l(mu);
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
    if (dequeued) dequeued->fn(Grant{Lease(), false, true}, false);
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
      MutexLock l(mu);
      if (st.cancel == Abandon::Cancel::kSending) {
        st.wakeFd = fd;  // st closes it
        wait = true;
      }
    }
    if (!wait) {
      ::close(fd);
      co_return true;
    }
    BorrowedDescriptor d(ex);
    boost::system::error_code ec;
    d.sock.assign(fd, ec);
    if (ec) co_return false;
    ec = co_await waitWatched(d.sock, true);
    co_return !ec;
  }

  awaitable<ConnResult> openCounted(asio::any_io_executor ex, Lease place) {
    auto r = co_await connect(ex);
    if (r.err) {
      place.reset();  // gives the place back to the waiters
      co_return ConnResult{{}, r.err};
    }
    place.conn = std::move(r.value);
    co_return ConnResult{std::move(place), {}};
  }

  // A connection for a query: an idle one, a new one, or one given back by another query.
  // With st, a query abandoned meanwhile gets none: it leaves the queue at once.
  awaitable<ConnResult> acquire(asio::any_io_executor ex, bool alwaysNew, Abandon* st) {
    std::unique_ptr<Conn> drop;
    enum { kTook, kOpen, kWait, kClosed, kAbandoned } step;
    std::unique_ptr<Conn> took;
    {
      MutexLock l(mu);
      if (closed) {
        step = kClosed;
      } else if (st != nullptr && st->requested) {
        step = kAbandoned;
      } else if (!alwaysNew && !idle.empty()) {
        took = std::move(idle.front());
        idle.pop_front();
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
        [this, alwaysNew, st](auto handler) {
          using Handler = decltype(handler);
          auto h = std::make_shared<Handler>(std::move(handler));
          std::optional<Grant> refused;  // posted once mu is given back
          {
            MutexLock l(mu);
            if (closed || (st != nullptr && st->requested)) {
              refused.emplace(Grant{Lease(), closed, !closed});
            } else {
              // A connection handed over at once sends the waiter's statement before the
              // thread that gave it back goes on (to decode and print its own result), so the
              // database does not sit idle meanwhile.
              waiters.push_back(Waiter{alwaysNew, st, [h](Grant g, bool now) {
                                         auto hex = asio::get_associated_executor(*h);
                                         Resume<Handler> resume{h, std::move(g)};
                                         if (now) {
                                           asio::dispatch(hex, std::move(resume));
                                         } else {
                                           asio::post(hex, std::move(resume));
                                         }
                                       }});
            }
          }
          if (refused) {
            auto hex = asio::get_associated_executor(*h);
            asio::post(hex, Resume<Handler>{h, std::move(*refused)});
          }
        },
        use_awaitable);
    if (g.closed) co_return ConnResult{{}, closedError()};
    if (g.abandoned) co_return ConnResult{{}, abandonedError()};
    if (g.lease.conn) co_return ConnResult{std::move(g.lease), {}};
    if (st != nullptr) {
      // Abandoned after it was given the right to open a connection: the place goes back.
      bool gone;
      {
        MutexLock l(mu);
        gone = st->requested;
      }
      if (gone) {
        g.lease.reset();
        co_return ConnResult{{}, abandonedError()};
      }
    }
    co_return co_await openCounted(ex, std::move(g.lease));
  }

  // Sends the statement on c and reads its result.
  awaitable<Attempt> exec(asio::any_io_executor ex, Conn& c, const std::string& sql) {
    Attempt a;
    PGconn* pg = c.pg;
    asio::posix::stream_descriptor* sock = watched(ex, c);
    if (sock == nullptr) {
      a.result.err = Error(std::string(kTag) + "cannot wait for the connection's socket");
      a.broken = true;
      co_return a;
    }
    // The statement is sent with the wait for its answer queued already, so that the answer
    // cannot arrive unseen. Data that came while the connection was idle (an administrator's
    // termination notice, the end of the stream) is different: on TCP the statement then
    // meets a closed socket, whose reset ends the wait; a Unix-domain socket reports nothing
    // more, so it is checked.
    bool sent = false;
    int flushed = 1;
    auto first = co_await waitWatched(*sock, true, [&] {
      sent = PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
      if (sent) flushed = PQflush(pg);
      if (!sent || flushed != 0) return Next::kEnd;
      return c.tcp ? Next::kNoCheck : Next::kCheck;
    });
    if (!sent) {
      a.result.err = Error(errorOf(pg));
      a.broken = PQstatus(pg) == CONNECTION_BAD;
      co_return a;
    }
    // The answer is there to be read when the statement went out at once.
    bool answered = flushed == 0;
    if (answered && first) {
      a.result.err = Error(kTag + first.message());
      a.broken = true;
      co_return a;
    }
    // The rest of a statement longer than the socket's buffer.
    while (flushed != 0) {
      if (flushed < 0) {
        a.result.err = Error(errorOf(pg));
        a.broken = true;
        co_return a;
      }
      auto ec = co_await waitWatched(*sock, false);
      if (ec) {
        a.result.err = Error(kTag + ec.message());
        a.broken = true;
        co_return a;
      }
      flushed = PQflush(pg);
    }
    std::shared_ptr<PGresult> rows;
    std::string error;
    bool unexpected = false;
    // Nothing of the answer has been read yet.
    bool needInput = true;
    for (;;) {
      if (needInput) {
        if (!answered) {
          auto ec = co_await waitWatched(*sock, true);
          if (ec) {
            a.result.err = Error(kTag + ec.message());
            a.broken = true;
            co_return a;
          }
        }
        answered = false;
        if (!PQconsumeInput(pg)) {
          if (error.empty()) error = errorOf(pg);
          break;
        }
        needInput = false;
      }
      if (PQisBusy(pg)) {
        needInput = true;
        continue;
      }
      PGresult* r = PQgetResult(pg);
      if (r == nullptr) break;
      std::shared_ptr<PGresult> res(r, PQclear);
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          if (!rows) rows = std::move(res);
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
          if (error.empty()) error = errorOf(r);
          break;
        default:
          // COPY and other states the service never asks for: the connection is unusable.
          unexpected = true;
          if (error.empty()) error = errorOf(r);
          break;
      }
      if (unexpected) break;
    }
    a.broken = unexpected || PQstatus(pg) == CONNECTION_BAD;
    if (!error.empty()) {
      a.result.err = Error(error);
    } else if (!rows) {
      a.result.err = Error(std::string(kTag) + "no result");
    } else {
      a.result.value = Rows(std::move(rows), c.timeZone);
    }
    co_return a;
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
    Result<Rows> out;
    // Two attempts on an idle or new connection, then one on a new connection; a further
    // attempt only when the previous one found its connection broken and the query was not
    // abandoned.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto c = co_await acquire(ex, attempt == 2, st.get());
      if (c.err) {
        out = Result<Rows>{{}, c.err};
        break;
      }
      bool gone = false;
      {
        MutexLock l(mu);
        if (st && st->requested) {
          gone = true;
        } else {
          busy.push_back(c.value.conn.get());
          if (st) st->running = c.value.conn->cancel;
        }
      }
      if (gone) {
        // Abandoned while it got the connection: the statement is not sent.
        release(std::move(c.value), false);
        out = Result<Rows>{{}, abandonedError()};
        break;
      }
      Attempt a = co_await exec(ex, *c.value.conn, sql);
      if (st) {
        // The statement is over: a stop from now on sends no cancel request. One sent already
        // must reach the server before the connection goes back to the pool. PQcancel returns
        // once the server has taken the request and signalled the backend, which is then
        // either still in this statement or idle, and an idle backend drops the request before
        // it reads its next statement. Given back earlier, the connection could start another
        // query's statement first, and that statement would be the one cancelled.
        bool sending;
        {
          MutexLock l(mu);
          st->running.reset();
          sending = st->cancel == Abandon::Cancel::kSending;
        }
        if (sending && !co_await awaitCancelSent(ex, *st)) a.broken = true;
      }
      release(std::move(c.value), a.broken);
      out = std::move(a.result);
      if (!a.broken) break;
      MutexLock l(mu);
      if (closed || (st && st->requested)) break;  // an abandoned statement is not sent again
    }
    onStop.reset();  // mu is not held: the callback may be running and take it
    co_return out;
  }

  void shutdown() {
    std::deque<std::unique_ptr<Conn>> drop;
    std::vector<std::shared_ptr<PGcancel>> running;
    std::deque<Waiter> refused;  // told once mu is given back
    {
      MutexLock l(mu);
      if (closed) return;
      closed = true;
      refused.swap(waiters);
      open -= static_cast<int>(idle.size());
      drop.swap(idle);
      for (Conn* c : busy) {
        if (c->cancel) running.push_back(c->cancel);
      }
    }
    for (Waiter& w : refused) w.fn(Grant{Lease(), true}, false);
    // Running statements are cancelled; their connections close when given back. A request
    // waits for the server, so it is sent without the lock; the handles are shared, so a
    // statement that ends meanwhile and closes its connection leaves them valid.
    for (const auto& h : running) {
      char buf[256];
      PQcancel(h.get(), buf, sizeof buf);
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Pool>> Pool::create(const std::string& conninfo, PoolOptions opts) {
  auto s = buildSettings(conninfo);
  if (s.err) return {{}, s.err};
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(s.value);
  for (size_t i = 0; i < impl->settings.keys.size(); ++i) {
    impl->keyPtrs.push_back(impl->settings.keys[i].c_str());
    impl->valuePtrs.push_back(impl->settings.values[i].c_str());
  }
  impl->keyPtrs.push_back(nullptr);
  impl->valuePtrs.push_back(nullptr);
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
        if (!c.err) self->impl_->release(std::move(c.value), false);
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
