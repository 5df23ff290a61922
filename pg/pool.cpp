#include "pg/pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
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
#include <boost/asio/use_awaitable.hpp>

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

const char kTag[] = "pq: ";

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A client encoding name as the server compares them: letters and digits, lower-cased.
bool isUtf8Encoding(std::string_view name) {
  std::string n;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)))
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "utf8" || n == "unicode";
}

// A DateStyle setting that leaves the output ISO with month-day-year order.
bool isIsoMdy(std::string_view value) {
  bool iso = false;
  std::string token;
  auto flush = [&]() -> bool {
    if (token.empty()) return true;
    std::string t = lower(token);
    token.clear();
    if (t == "iso") {
      iso = true;
      return true;
    }
    return t == "mdy" || t == "us" || t == "noneuropean" || t == "noneuro";
  };
  for (char c : value) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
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
    } else if (std::isspace(static_cast<unsigned char>(c))) {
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
  std::vector<std::string> keys, values;
};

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
    std::string name = lower(setting.substr(0, eq));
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
  std::string msg = trimRight(PQerrorMessage(pg));
  if (msg.empty()) msg = "connection failed";
  return kTag + msg;
}

std::string errorOf(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr && *primary != '\0') return std::string(kTag) + primary;
  std::string msg = trimRight(PQresultErrorMessage(res));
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
  std::mutex mu;
  bool alive = true;                     // guarded by mu: false once the io_context shut down
  std::vector<WatchedSocket*> sockets;   // guarded by mu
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
    std::lock_guard<std::mutex> l(s->mu);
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
    std::lock_guard<std::mutex> l(set_->mu);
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

}  // namespace

struct Pool::Impl {
  struct Conn {
    PGconn* pg = nullptr;
    PGcancel* cancel = nullptr;
    std::string timeZone;
    bool tcp = false;     // a TCP connection (else a Unix-domain socket)
    WatchedSocket watch;  // the socket's registration with an io_context, if any
    ~Conn() {
      watch.drop();  // before the socket closes
      if (cancel) PQfreeCancel(cancel);
      if (pg) PQfinish(pg);
    }
  };
  using ConnResult = Result<std::unique_ptr<Conn>>;

  // What a waiter receives: a connection, or the right to open one (the open count already
  // includes it), or the news that the pool closed.
  struct Grant {
    std::unique_ptr<Conn> conn;
    bool mayOpen = false;
    bool closed = false;
  };
  struct Waiter {
    bool alwaysNew;
    // Resumes the waiting query on its own executor: later, or, when now is set and the caller
    // runs on that executor, at once. now requires that mu is not held.
    std::function<void(Grant, bool now)> fn;
  };
  struct Attempt {
    Result<Rows> result;
    bool broken = false;
  };

  Settings settings;
  std::vector<const char*> keyPtrs, valuePtrs;
  PoolOptions opts;

  std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;  // guarded by mu
  int open = 0;                            // guarded by mu
  std::deque<Waiter> waiters;              // guarded by mu
  std::vector<Conn*> busy;                 // guarded by mu: connections running a statement
  bool closed = false;                     // guarded by mu

  static Error closedError() { return Error(std::string(kTag) + "connection pool closed"); }

  // Waits until the connection's current socket is ready. The socket is registered afresh
  // for each wait: libpq may switch sockets while connecting, and a fresh registration
  // reports data that arrived before it, which an edge-triggered wait would miss.
  static awaitable<boost::system::error_code> waitSocket(asio::any_io_executor ex, PGconn* pg,
                                                         bool forRead) {
    asio::posix::stream_descriptor s(ex);
    boost::system::error_code ec;
    s.assign(PQsocket(pg), ec);
    if (ec) co_return ec;
    co_await s.async_wait(forRead ? asio::posix::stream_descriptor::wait_read
                                  : asio::posix::stream_descriptor::wait_write,
                          asio::redirect_error(use_awaitable, ec));
    s.release();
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
    std::lock_guard<std::mutex> l(set->mu);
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

  awaitable<ConnResult> connect(asio::any_io_executor ex) {
    auto conn = std::make_unique<Conn>();
    conn->pg = PQconnectStartParams(keyPtrs.data(), valuePtrs.data(), 0);
    if (conn->pg == nullptr) co_return ConnResult{{}, Error(std::string(kTag) + "out of memory")};
    if (PQstatus(conn->pg) == CONNECTION_BAD) co_return ConnResult{{}, Error(errorOf(conn->pg))};
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) co_return ConnResult{{}, Error(errorOf(conn->pg))};
      auto ec = co_await waitSocket(ex, conn->pg, st == PGRES_POLLING_READING);
      if (ec) co_return ConnResult{{}, Error(std::string(kTag) + ec.message())};
      st = PQconnectPoll(conn->pg);
    }
    if (PQsetnonblocking(conn->pg, 1) != 0) co_return ConnResult{{}, Error(errorOf(conn->pg))};
    const char* enc = PQparameterStatus(conn->pg, "client_encoding");
    if (enc == nullptr || std::string_view(enc) != "UTF8") {
      co_return ConnResult{{}, Error(std::string(kTag) + "the server set client_encoding \"" +
                                     (enc ? enc : "") + "\" for the connection; UTF8 is needed")};
    }
    const char* ds = PQparameterStatus(conn->pg, "DateStyle");
    if (ds == nullptr || std::string_view(ds) != "ISO, MDY") {
      co_return ConnResult{{}, Error(std::string(kTag) + "the server set DateStyle \"" + (ds ? ds : "") +
                                     "\" for the connection; ISO, MDY is needed")};
    }
    const char* tz = PQparameterStatus(conn->pg, "TimeZone");
    conn->timeZone = tz ? tz : "";
    conn->cancel = PQgetCancel(conn->pg);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(PQsocket(conn->pg), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      conn->tcp = addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
    }
    co_return ConnResult{std::move(conn), {}};
  }

  // Hands freed capacity to waiters, oldest first. Requires mu.
  void openForWaitersLocked() {
    while (!waiters.empty() && open < opts.maxOpen) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      ++open;
      w.fn(Grant{nullptr, true, false}, false);
    }
  }

  void release(std::unique_ptr<Conn> c, bool broken) {
    std::unique_ptr<Conn> drop;
    std::optional<Waiter> handOver;  // receives c once mu is given back
    {
      std::lock_guard<std::mutex> l(mu);
      if (auto it = std::find(busy.begin(), busy.end(), c.get()); it != busy.end()) {
        *it = busy.back();  // order does not matter
        busy.pop_back();
      }
      if (broken || closed) {
        drop = std::move(c);
        --open;
        openForWaitersLocked();
      } else if (!waiters.empty()) {
        Waiter w = std::move(waiters.front());
        waiters.pop_front();
        if (w.alwaysNew) {
          drop = std::move(c);  // its place in the open count passes to the waiter's new connection
          w.fn(Grant{nullptr, true, false}, false);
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
    if (handOver) handOver->fn(Grant{std::move(c), false, false}, true);
    // drop closes its connection here, outside the lock.
  }

  awaitable<ConnResult> openCounted(asio::any_io_executor ex) {
    auto r = co_await connect(ex);
    if (r.err) {
      r.value.reset();
      std::lock_guard<std::mutex> l(mu);
      --open;
      openForWaitersLocked();
    }
    co_return r;
  }

  awaitable<ConnResult> acquire(asio::any_io_executor ex, bool alwaysNew) {
    std::unique_ptr<Conn> drop;
    enum { kTook, kOpen, kWait } step;
    std::unique_ptr<Conn> took;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) co_return ConnResult{{}, closedError()};
      if (!alwaysNew && !idle.empty()) {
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
    if (step == kTook) co_return ConnResult{std::move(took), {}};
    if (step == kOpen) co_return co_await openCounted(ex);
    Grant g = co_await asio::async_initiate<decltype(use_awaitable), void(Grant)>(
        [this, alwaysNew](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::lock_guard<std::mutex> l(mu);
          if (closed) {
            auto hex = asio::get_associated_executor(*h);
            asio::post(hex, [h]() { std::move (*h)(Grant{nullptr, false, true}); });
            return;
          }
          // A connection handed over at once sends the waiter's statement before the thread
          // that gave it back goes on (to decode and print its own result), so the database
          // does not sit idle meanwhile.
          waiters.push_back(Waiter{alwaysNew, [h](Grant g, bool now) {
                                     auto hex = asio::get_associated_executor(*h);
                                     auto resume = [h, g = std::make_shared<Grant>(std::move(g))]() {
                                       std::move (*h)(std::move(*g));
                                     };
                                     if (now) {
                                       asio::dispatch(hex, std::move(resume));
                                     } else {
                                       asio::post(hex, std::move(resume));
                                     }
                                   }});
        },
        use_awaitable);
    if (g.closed) co_return ConnResult{{}, closedError()};
    if (g.conn) co_return ConnResult{std::move(g.conn), {}};
    co_return co_await openCounted(ex);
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

  awaitable<Result<Rows>> run(std::string sql) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    Result<Rows> out;
    // Two attempts on an idle or new connection, then one on a new connection; a further
    // attempt only when the previous one found its connection broken.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto c = co_await acquire(ex, attempt == 2);
      if (c.err) {
        out = Result<Rows>{{}, c.err};
        break;
      }
      {
        std::lock_guard<std::mutex> l(mu);
        busy.push_back(c.value.get());
      }
      Attempt a = co_await exec(ex, *c.value, sql);
      release(std::move(c.value), a.broken);
      out = std::move(a.result);
      if (!a.broken) break;
      std::lock_guard<std::mutex> l(mu);
      if (closed) break;
    }
    co_return out;
  }

  void shutdown() {
    std::deque<std::unique_ptr<Conn>> drop;
    std::lock_guard<std::mutex> l(mu);
    if (closed) return;
    closed = true;
    while (!waiters.empty()) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      w.fn(Grant{nullptr, false, true}, false);
    }
    open -= static_cast<int>(idle.size());
    drop.swap(idle);
    // Running statements are cancelled; their connections close when given back.
    for (Conn* c : busy) {
      char buf[256];
      if (c->cancel) PQcancel(c->cancel, buf, sizeof buf);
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

awaitable<Result<Rows>> Pool::query(std::string sql) {
  auto self = shared_from_this();  // keeps the pool alive while the query runs
  co_return co_await impl_->run(std::move(sql));
}

Error Pool::ping() {
  asio::io_context ioc;
  Error out;
  auto self = shared_from_this();
  asio::co_spawn(
      ioc,
      [self, &out]() -> awaitable<void> {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto c = co_await self->impl_->acquire(ex, false);
        if (!c.err) self->impl_->release(std::move(c.value), false);
        out = c.err;
      },
      asio::detached);
  ioc.run();
  return out;
}

PoolStats Pool::stats() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return PoolStats{impl_->open, static_cast<int>(impl_->idle.size()),
                   static_cast<int>(impl_->waiters.size())};
}

}  // namespace merovane::pg
