#include "pg/connection.h"

#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "common/ascii.h"
#include "common/mutex.h"

namespace merovane::pg {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

const char* const kTag = kErrorTag;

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

// Whether a failed start-up is a connection pooler refusing the "options" parameter, as
// PgBouncer does unless told to ignore it. libpq has no code for start-up failures, so this is
// the one place where the pool tells an error by its text.
bool refusesOptionsParameter(std::string_view startupError) {
  return startupError.find("unsupported startup parameter: options") != std::string_view::npos;
}

// The oldest server that prints floating-point values exactly without extra_float_digits
// (shortest exact form by default since version 12).
constexpr int kExactFloatsServerVersion = 120000;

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

}  // namespace

// The names live in a set that is never freed, so that rows may outlive anything.
ZoneName ZoneName::of(std::string_view name) {
  if (name.empty()) return ZoneName();
  struct Names {
    Mutex mu;
    std::set<std::string, std::less<>> names MEROVANE_GUARDED_BY(mu);
  };
  static auto* held = new Names;
  MutexLock l(held->mu);
  auto it = held->names.find(name);
  if (it == held->names.end()) it = held->names.emplace(name).first;
  return ZoneName(&*it);
}

Result<std::unique_ptr<Connector>> Connector::create(const std::string& conninfo) {
  using R = Result<std::unique_ptr<Connector>>;
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (parsed == nullptr) {
    // libpq's message may quote a piece of the string, which can be the password.
    if (errmsg) PQfreemem(errmsg);
    return R{{},
             Error(ErrorKind::kInvalidArgument,
                   std::string(kTag) +
                       "invalid connection string: expected key=value pairs or a postgresql:// URL")};
  }
  std::unique_ptr<Connector> c(new Connector());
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
      c->keys_.push_back(key);
      c->values_.push_back(o->val);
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
  c->userOptions_ = !splitOptions(options).empty();
  if (haveEncoding && !isUtf8Encoding(encoding)) {
    return R{{},
             Error(ErrorKind::kInvalidArgument,
                   std::string(kTag) + "client_encoding must be UTF8, the connection settings ask for \"" +
                       encoding + "\"")};
  }
  if (const char* e = std::getenv("PGDATESTYLE"); e != nullptr && !isIsoMdy(e)) {
    return R{{},
             Error(ErrorKind::kInvalidArgument,
                   std::string(kTag) + "DateStyle must be ISO, MDY, the connection settings ask for \"" +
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
    for (char& ch : name)
      if (ch == '-') ch = '_';
    std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    if (name == "client_encoding" && !isUtf8Encoding(value)) {
      return R{{},
               Error(ErrorKind::kInvalidArgument,
                     std::string(kTag) + "client_encoding must be UTF8, the connection options ask for \"" +
                         value + "\"")};
    }
    if (name == "datestyle" && !isIsoMdy(value)) {
      return R{{},
               Error(ErrorKind::kInvalidArgument,
                     std::string(kTag) + "DateStyle must be ISO, MDY, the connection options ask for \"" +
                         value + "\"")};
    }
    if (name == "extra_float_digits") floatDigits = true;
  }
  c->keys_.push_back("client_encoding");
  c->values_.push_back("UTF8");
  std::string ours = options;
  if (!ours.empty()) ours += ' ';
  ours += "-c DateStyle=ISO,MDY";
  if (!floatDigits) ours += " -c extra_float_digits=2";
  c->keys_.push_back("options");
  c->values_.push_back(ours);
  for (size_t i = 0; i < c->keys_.size(); ++i) {
    c->keyPtrs_.push_back(c->keys_[i].c_str());
    c->valuePtrs_.push_back(c->values_[i].c_str());
  }
  c->keyPtrs_.push_back(nullptr);
  c->valuePtrs_.push_back(nullptr);
  return R{std::move(c), {}};
}

using OpenResult = Result<std::unique_ptr<Connection>>;

awaitable<OpenResult> Connector::connect(asio::any_io_executor ex) {
  if (!withoutOptions_.load(std::memory_order_relaxed)) {
    OpenResult r = co_await connectWith(ex, false);
    if (!r.err || !refusesOptionsParameter(r.err.message())) co_return r;
    if (userOptions_) {
      co_return OpenResult{
          {}, Error(ErrorKind::kUnavailable,
                    std::string(kTag) +
                        "the server (a connection pooler) refuses the options connection parameter, "
                        "and the connection string or PGOPTIONS sets options that would be lost: "
                        "set them on the database role instead (see the README, \"Behind a "
                        "connection pooler or replicas\")")};
    }
    withoutOptions_.store(true, std::memory_order_relaxed);
  }
  co_return co_await connectWith(ex, true);
}

// Opens a connection, with or without the "options" parameter (the last of the list).
awaitable<OpenResult> Connector::connectWith(asio::any_io_executor ex, bool plain) {
  auto unavailable = [](std::string m) { return OpenResult{{}, Error(ErrorKind::kUnavailable, std::move(m))}; };
  std::unique_ptr<Connection> conn(new Connection());
  std::vector<const char*> keys = keyPtrs_, values = valuePtrs_;
  if (plain) {
    keys.erase(keys.end() - 2);
    values.erase(values.end() - 2);
  }
  PGconn* pg = conn->pg_ = PQconnectStartParams(keys.data(), values.data(), 0);
  if (pg == nullptr) co_return unavailable(std::string(kTag) + "out of memory");
  if (PQstatus(pg) == CONNECTION_BAD) co_return unavailable(errorOf(pg));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) co_return unavailable(errorOf(pg));
    // A registration of its own for each wait: libpq may switch sockets while connecting.
    auto ec = co_await waitOnce(ex, PQsocket(pg), st == PGRES_POLLING_READING);
    if (ec) co_return unavailable(kTag + ec.message());
    st = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) co_return unavailable(errorOf(pg));
  const char* enc = PQparameterStatus(pg, "client_encoding");
  if (enc == nullptr || std::string_view(enc) != "UTF8") {
    co_return unavailable(std::string(kTag) + "the server set client_encoding \"" + (enc ? enc : "") +
                          "\" for the connection; UTF8 is needed");
  }
  const char* ds = PQparameterStatus(pg, "DateStyle");
  if (plain && (ds == nullptr || std::string_view(ds) != "ISO, MDY")) {
    // The order of a query's own date literals follows it, so nothing else will do.
    const char* user = PQuser(pg);
    co_return unavailable(std::string(kTag) + "the server's DateStyle is \"" + (ds ? ds : "") +
                          "\", and a connection pooler refuses to let the service set it to ISO, MDY: "
                          "set it for the database role (ALTER ROLE " + (user ? user : "...") +
                          " SET DateStyle = 'ISO, MDY')");
  }
  if (ds == nullptr || std::string_view(ds) != "ISO, MDY") {
    co_return unavailable(std::string(kTag) + "the server set DateStyle \"" + (ds ? ds : "") +
                          "\" for the connection; ISO, MDY is needed");
  }
  if (plain && PQserverVersion(pg) < kExactFloatsServerVersion) {
    const char* version = PQparameterStatus(pg, "server_version");
    co_return unavailable(std::string(kTag) + "the server runs PostgreSQL " + (version ? version : "?") +
                          ", which prints floating-point values exactly only with extra_float_digits, "
                          "and a connection pooler refuses to let the service set it: PostgreSQL 12 or "
                          "later is needed behind such a pooler");
  }
  const char* tz = PQparameterStatus(pg, "TimeZone");
  conn->timeZone_ = ZoneName::of(tz ? tz : "");
  if (PGcancel* cancel = PQgetCancel(pg)) conn->cancel_.reset(cancel, PQfreeCancel);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(PQsocket(pg), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    conn->tcp_ = addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
  }
  co_return OpenResult{std::move(conn), {}};
}

Connection::~Connection() {
  watch_.drop();  // before the socket closes
  if (pg_) PQfinish(pg_);
}

void requestCancel(PGcancel& handle) {
  char buf[256];
  PQcancel(&handle, buf, sizeof buf);
}

Attempt Connection::refused() {
  Attempt a;
  a.result.err = Error(ErrorKind::kUnavailable, errorOf(pg_));
  a.broken = PQstatus(pg_) == CONNECTION_BAD;
  return a;
}

Connection::Sent Connection::send(const std::string& sql) {
  Sent s;
  s.sent = PQsendQueryParams(pg_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  if (s.sent) s.flushed = PQflush(pg_);
  return s;
}

awaitable<Attempt> Connection::answer(asio::any_io_executor ex, Sent sent) {
  if (!sent.sent) co_return refused();
  // The answer may have come already: it is read before anything waits, and the socket stays
  // where it is registered when nothing has to wait for it.
  co_return co_await collect(ex, nullptr, sent.flushed, sent.flushed == 0);
}

awaitable<Attempt> Connection::exec(asio::any_io_executor ex, const std::string& sql) {
  Attempt a;
  PGconn* pg = pg_;
  RegisteredSocket* sock = watch_.on(ex, PQsocket(pg));
  if (sock == nullptr) {
    a.result.err = Error(ErrorKind::kUnavailable, std::string(kTag) + "cannot wait for the connection's socket");
    a.broken = true;
    co_return a;
  }
  // The statement is sent with the wait for its answer queued already, so that the answer
  // cannot arrive unseen. Data that came while the connection was idle (an administrator's
  // termination notice, the end of the stream) is different: on TCP the statement then meets
  // a closed socket, whose reset ends the wait; a Unix-domain socket reports nothing more, so
  // it is checked.
  Sent sent;
  auto first = co_await waitRegistered(*sock, true, [&] {
    sent = send(sql);
    if (!sent.sent || sent.flushed != 0) return Next::kEnd;
    return tcp_ ? Next::kNoCheck : Next::kCheck;
  });
  if (!sent.sent) co_return refused();
  // The answer is there to be read when the statement went out at once.
  if (sent.flushed == 0 && first) {
    a.result.err = Error(ErrorKind::kUnavailable, kTag + first.message());
    a.broken = true;
    co_return a;
  }
  co_return co_await collect(ex, sock, sent.flushed, sent.flushed == 0);
}

awaitable<Attempt> Connection::collect(asio::any_io_executor ex, RegisteredSocket* sock, int flushed,
                                       bool answered) {
  Attempt a;
  // The connection is unusable: it is closed, and the statement may go again elsewhere.
  auto broke = [&a](std::string m) {
    a.result.err = Error(ErrorKind::kUnavailable, std::move(m));
    a.broken = true;
  };
  PGconn* pg = pg_;
  // The socket, registered with ex's io_context when a wait first needs it.
  auto socket = [&]() -> RegisteredSocket* {
    if (sock == nullptr) sock = watch_.on(ex, PQsocket(pg));
    return sock;
  };
  // The rest of a statement longer than the socket's buffer.
  while (flushed != 0) {
    if (flushed < 0) {
      broke(errorOf(pg));
      co_return a;
    }
    if (socket() == nullptr) {
      broke(std::string(kTag) + "cannot wait for the connection's socket");
      co_return a;
    }
    auto ec = co_await waitRegistered(*sock, false);
    if (ec) {
      broke(kTag + ec.message());
      co_return a;
    }
    flushed = PQflush(pg);
  }
  Rows rows;
  bool haveRows = false;
  std::string error;
  bool unexpected = false;
  // Nothing of the answer has been read yet.
  bool needInput = true;
  for (;;) {
    if (needInput) {
      if (!answered) {
        if (socket() == nullptr) {
          broke(std::string(kTag) + "cannot wait for the connection's socket");
          co_return a;
        }
        auto ec = co_await waitRegistered(*sock, true);
        if (ec) {
          broke(kTag + ec.message());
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
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(r, PQclear);
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (!haveRows) {
          rows = Rows(res.release(), timeZone_);
          haveRows = true;
        }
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
    // A server's message that came with the end of the connection (the backend was
    // terminated) is about the connection, not the statement.
    a.result.err = Error(a.broken ? ErrorKind::kUnavailable : ErrorKind::kServerError, error);
  } else if (!haveRows) {
    a.result.err = Error(ErrorKind::kServerError, std::string(kTag) + "no result");
  } else {
    a.result.value = std::move(rows);
  }
  co_return a;
}

}  // namespace merovane::pg
