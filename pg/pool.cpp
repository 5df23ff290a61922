#include "pg/pool.h"

#include <cctype>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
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

}  // namespace

struct Pool::Impl {
  struct Conn {
    PGconn* pg = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> sock;
    std::string timeZone;
    ~Conn() {
      if (sock) {
        boost::system::error_code ec;
        sock->cancel(ec);
        sock->release();
      }
      if (pg) PQfinish(pg);
    }
  };

  // What a waiter receives: a connection, or the right to open one (the open count already
  // includes it), or the news that the pool closed.
  struct Grant {
    std::unique_ptr<Conn> conn;
    bool mayOpen = false;
    bool closed = false;
  };
  struct Waiter {
    bool alwaysNew;
    std::function<void(Grant)> fn;
  };
  using ConnResult = Result<std::unique_ptr<Conn>>;
  struct Attempt {
    Result<Rows> result;
    bool broken = false;
  };

  Settings settings;
  std::vector<const char*> keyPtrs, valuePtrs;
  PoolOptions opts;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::atomic<bool> stopped{false};  // set by close, before the thread ends

  // Everything below is touched on the pool's thread only.
  std::deque<std::unique_ptr<Conn>> idle;
  int open = 0;
  std::deque<Waiter> waiters;
  std::set<asio::posix::stream_descriptor*> waiting;  // sockets with a wait in progress
  bool closed = false;

  Error closedError() const { return Error(std::string(kTag) + "connection pool closed"); }

  // Waits for readiness of s, registered so that close can cut the wait short.
  awaitable<boost::system::error_code> wait(asio::posix::stream_descriptor& s,
                                            asio::posix::stream_descriptor::wait_type type) {
    boost::system::error_code ec;
    if (closed) co_return asio::error::operation_aborted;
    waiting.insert(&s);
    co_await s.async_wait(type, asio::redirect_error(use_awaitable, ec));
    waiting.erase(&s);
    if (!ec && closed) ec = asio::error::operation_aborted;
    co_return ec;
  }

  awaitable<Result<std::unique_ptr<Conn>>> connect() {
    auto conn = std::make_unique<Conn>();
    conn->pg = PQconnectStartParams(keyPtrs.data(), valuePtrs.data(), 0);
    if (conn->pg == nullptr) co_return ConnResult{{}, Error(std::string(kTag) + "out of memory")};
    if (PQstatus(conn->pg) == CONNECTION_BAD) co_return ConnResult{{}, Error(errorOf(conn->pg))};
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) co_return ConnResult{{}, Error(errorOf(conn->pg))};
      // libpq may move to another socket between steps (several hosts or addresses), so the
      // socket is wrapped afresh for each wait and released before libpq can close it.
      asio::posix::stream_descriptor s(ioc);
      boost::system::error_code ec;
      s.assign(PQsocket(conn->pg), ec);
      if (ec) co_return ConnResult{{}, Error(std::string(kTag) + "cannot watch the connection: " + ec.message())};
      ec = co_await wait(s, st == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                        : asio::posix::stream_descriptor::wait_write);
      s.release();
      if (ec) co_return ConnResult{{}, closed ? closedError() : Error(std::string(kTag) + ec.message())};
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
    conn->sock = std::make_unique<asio::posix::stream_descriptor>(ioc);
    boost::system::error_code ec;
    conn->sock->assign(PQsocket(conn->pg), ec);
    if (ec) co_return ConnResult{{}, Error(std::string(kTag) + "cannot watch the connection: " + ec.message())};
    co_return ConnResult{std::move(conn), {}};
  }

  // Hands freed capacity to waiters, oldest first.
  void openForWaiters() {
    while (!waiters.empty() && open < opts.maxOpen) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      ++open;
      w.fn(Grant{nullptr, true, false});
    }
  }

  void discard(std::unique_ptr<Conn> c) {
    c.reset();
    --open;
    openForWaiters();
  }

  void release(std::unique_ptr<Conn> c, bool broken) {
    if (broken || closed) {
      discard(std::move(c));
      return;
    }
    if (!waiters.empty()) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      if (w.alwaysNew) {
        c.reset();  // its place in the open count passes to the waiter's new connection
        w.fn(Grant{nullptr, true, false});
      } else {
        w.fn(Grant{std::move(c), false, false});
      }
      return;
    }
    if (static_cast<int>(idle.size()) < opts.maxIdle) {
      idle.push_back(std::move(c));
    } else {
      c.reset();
      --open;
    }
  }

  awaitable<Result<std::unique_ptr<Conn>>> openCounted() {
    auto r = co_await connect();
    if (r.err) {
      r.value.reset();
      --open;
      openForWaiters();
    }
    co_return r;
  }

  awaitable<Result<std::unique_ptr<Conn>>> acquire(bool alwaysNew) {
    if (closed) co_return ConnResult{{}, closedError()};
    if (!alwaysNew && !idle.empty()) {
      auto c = std::move(idle.front());
      idle.pop_front();
      co_return ConnResult{std::move(c), {}};
    }
    if (open < opts.maxOpen) {
      ++open;
      co_return co_await openCounted();
    }
    if (alwaysNew && !idle.empty()) {
      idle.pop_front();  // make room: the idle connection's place goes to the new one
      co_return co_await openCounted();
    }
    Grant g = co_await asio::async_initiate<decltype(use_awaitable), void(Grant)>(
        [this, alwaysNew](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiters.push_back(Waiter{alwaysNew, [this, h](Grant g) {
                                     asio::post(ioc, [h, g = std::make_shared<Grant>(std::move(g))]() {
                                       std::move (*h)(std::move(*g));
                                     });
                                   }});
        },
        use_awaitable);
    if (g.closed) co_return ConnResult{{}, closedError()};
    if (g.conn) co_return ConnResult{std::move(g.conn), {}};
    co_return co_await openCounted();
  }

  // Sends the statement on c and reads its result.
  awaitable<Attempt> exec(Conn& c, const std::string& sql) {
    Attempt a;
    PGconn* pg = c.pg;
    auto fail = [&](std::string msg) {
      a.result.err = Error(std::move(msg));
      a.broken = PQstatus(pg) == CONNECTION_BAD;
    };
    if (!PQsendQueryParams(pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      fail(errorOf(pg));
      co_return a;
    }
    for (;;) {
      int f = PQflush(pg);
      if (f == 0) break;
      if (f < 0) {
        fail(errorOf(pg));
        a.broken = true;
        co_return a;
      }
      auto ec = co_await wait(*c.sock, asio::posix::stream_descriptor::wait_write);
      if (ec) {
        a.result.err = closed ? closedError() : Error(kTag + ec.message());
        a.broken = true;
        co_return a;
      }
    }
    std::shared_ptr<PGresult> rows;
    std::string error;
    bool unexpected = false;
    for (;;) {
      // Reading before every wait also picks up what arrived while the connection was idle
      // (an administrator's termination notice, the end of the stream).
      if (!PQconsumeInput(pg)) {
        if (error.empty()) error = errorOf(pg);
        break;
      }
      if (PQisBusy(pg)) {
        auto ec = co_await wait(*c.sock, asio::posix::stream_descriptor::wait_read);
        if (ec) {
          a.result.err = closed ? closedError() : Error(kTag + ec.message());
          a.broken = true;
          co_return a;
        }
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

  awaitable<void> run(std::string sql, Callback done) {
    Result<Rows> out;
    // Two attempts on an idle or new connection, then one on a new connection; a further
    // attempt only when the previous one found its connection broken.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto c = co_await acquire(attempt == 2);
      if (c.err) {
        out = {{}, c.err};
        break;
      }
      Attempt a = co_await exec(*c.value, sql);
      release(std::move(c.value), a.broken);
      out = std::move(a.result);
      if (!a.broken || closed) break;
    }
    done(std::move(out));
  }

  awaitable<void> ping(std::promise<Error>& p) {
    auto c = co_await acquire(false);
    if (!c.err) release(std::move(c.value), false);
    p.set_value(c.err);
  }

  void shutdown() {
    closed = true;
    while (!waiters.empty()) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      w.fn(Grant{nullptr, false, true});
    }
    open -= static_cast<int>(idle.size());
    idle.clear();
    for (auto* s : waiting) {
      boost::system::error_code ec;
      s->cancel(ec);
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
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return {std::shared_ptr<Pool>(new Pool(std::move(impl))), {}};
}

Pool::~Pool() { close(); }

void Pool::close() {
  if (!impl_ || !impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  impl->stopped = true;
  asio::post(impl->ioc, [impl] { impl->shutdown(); });
  impl->work.reset();
  impl->thread.join();
}

void Pool::start(std::string sql, Callback done) {
  Impl* impl = impl_.get();
  if (impl->stopped) {
    done({{}, impl->closedError()});
    return;
  }
  asio::post(impl->ioc, [impl, sql = std::move(sql), done = std::move(done)]() mutable {
    if (impl->closed) {
      done({{}, impl->closedError()});
      return;
    }
    asio::co_spawn(impl->ioc, impl->run(std::move(sql), std::move(done)), asio::detached);
  });
}

awaitable<Result<Rows>> Pool::query(std::string sql) {
  co_return co_await asyncQuery(std::move(sql), use_awaitable);
}

Error Pool::ping() {
  Impl* impl = impl_.get();
  if (impl->stopped) return impl->closedError();
  std::promise<Error> p;
  auto f = p.get_future();
  asio::post(impl->ioc, [impl, &p] {
    if (impl->closed) {
      p.set_value(impl->closedError());
      return;
    }
    asio::co_spawn(impl->ioc, impl->ping(p), asio::detached);
  });
  return f.get();
}

PoolStats Pool::stats() {
  Impl* impl = impl_.get();
  if (impl->stopped) return {};
  std::promise<PoolStats> p;
  auto f = p.get_future();
  asio::post(impl->ioc, [impl, &p] {
    p.set_value(PoolStats{impl->open, static_cast<int>(impl->idle.size()),
                          static_cast<int>(impl->waiters.size())});
  });
  return f.get();
}

}  // namespace merovane::pg
