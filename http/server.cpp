#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <list>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/mutex.h"
#include "http/mux.h"
#include "http/request_head.h"
#include "http/sniff.h"

namespace merovane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// Parses one request into our own header list and a body kept in memory up to
// kMaxFormBodyBytes; the rest of a longer body is read and dropped, so a large body costs no
// memory while the connection stays usable.
class Parser : public bhttp::basic_parser<true> {
 public:
  RequestHead head;
  std::string body;
  bool overflow = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, beast::error_code& ec) override {
    ec = {};
    head.method.assign(methodText.data(), methodText.size());
    head.target.assign(targetText.data(), targetText.size());
    head.version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    head.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    if (length && *length > kMaxFormBodyBytes) overflow = true;
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    ec = {};
    keep(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    ec = {};
    keep(data);
    return data.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  void keep(beast::string_view data) {
    if (overflow) return;
    if (body.size() + data.size() > kMaxFormBodyBytes) {
      overflow = true;
      std::string().swap(body);
      return;
    }
    body.append(data.data(), data.size());
  }
};

// The Date header value, formatted once per second and thread.
const std::string& dateNow() {
  static thread_local std::time_t cachedSecond = 0;
  static thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cachedSecond = now;
  }
  return cached;
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Whether a read ended because the client went away: it closed the connection (before or
// within a request) or reset it, or the server closed the socket (past a time limit, or to
// free its descriptor). Nothing more is read from or written to such a connection.
bool peerEnded(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// What reading a request head gave: the complete head in the parser, a head that cannot be
// parsed (refused with `status`: 431 too large, 505 not HTTP, 400 otherwise), or nothing
// because the client went away.
struct HeadRead {
  enum Kind { kHead, kMalformed, kGone } kind = kGone;
  int status = 0;
};

// What reading a request body gave: the whole body in the parser, a malformed one (refused
// with 400), or nothing because the client went away.
enum class BodyRead { kBody, kMalformed, kGone };

// The answer to a request as it goes on the wire, built without I/O from what the handler
// wrote: the head as one text, and the body beside it, so that both leave in one gather write.
struct Outgoing {
  std::string_view head;  // in the connection's buffer for heads
  // The body: owned, or (when the handler wrote it with WriteStatic or WriteShared) sent from
  // where it is, kept alive by staticOwner when shared.
  std::string body;
  std::string_view staticBody;
  std::shared_ptr<const std::string> staticOwner;
  bool close = false;
  std::size_t sent = 0;  // bytes of head and body written so far

  std::string_view Body() const { return staticBody.data() ? staticBody : std::string_view(body); }
};

// The value of a header field as it is sent: without leading or trailing blanks and tabs.
std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The header fields of an answer in the order they are sent. A field whose name is already
// present goes right after the last of that name, so that repeated fields stay together.
class HeadFields {
 public:
  bool Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto& f) { return ascii::EqualsIgnoreCase(f.first, name); });
  }
  void Add(std::string_view name, std::string_view value) {
    // A field line holds at most 64 KiB of name or of value; a longer one fails the answer.
    if (name.size() + 2 > 0xffff) throw std::length_error("field name too large");
    if (value.size() + 2 > 0xffff) throw std::length_error("field value too large");
    const auto field = std::make_pair(name, trimBlanks(value));
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
      if (ascii::EqualsIgnoreCase(it->first, name)) {
        fields_.insert(it.base(), field);
        return;
      }
    }
    fields_.push_back(field);
  }
  // Empties the list and keeps its room for the next answer.
  void Clear() { fields_.clear(); }
  // "HTTP/1.1 <status> <reason>", the fields and the blank line, appended to `out`.
  void Serialize(int status, std::string& out) const {
    // Three digits, as the status line has them.
    if (status < 0 || status > 999) throw std::invalid_argument("invalid status-code");
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::size_t size = 13 + reason.size() + 4;
    for (const auto& [name, value] : fields_) size += name.size() + value.size() + 4;
    out.reserve(out.size() + size);
    const char code[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ',
                         static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                         static_cast<char>('0' + status % 10), ' '};
    out.append(code, sizeof code);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : fields_) {
      out.append(name);
      out += ": ";
      out.append(value);
      out += "\r\n";
    }
    out += "\r\n";
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Whether an answer with this status carries a body (and Content-Type and Content-Length).
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The fields of an answer with the given status, handler fields and body, in the order they
// are sent, apart from Connection, which goes last. `date` is the Date field's value (unless
// the handler set one); `length` holds the Content-Length text. Returns whether the handler
// asked for the connection to close. The fields point into their sources, which must outlive
// their serialization.
bool collectFields(int status, const Headers& handlerFields, const FieldList& everyAnswer,
                   std::string_view body, std::string_view date, HeadFields& fields,
                   std::array<char, 24>& length) {
  bool close = false;
  for (const auto& [name, value] : handlerFields.Fields()) {
    if (ascii::EqualsIgnoreCase(name, "Content-Length") ||
        ascii::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (ascii::EqualsIgnoreCase(name, "Connection")) {
      if (ascii::Lower(ascii::TrimOws(value)) == "close") close = true;
      continue;
    }
    fields.Add(name, value);
  }
  for (const auto& [name, value] : everyAnswer) {
    if (!fields.Has(name)) fields.Add(name, value);
  }
  if (!fields.Has("Date")) fields.Add("Date", date);
  if (bodyAllowed(status)) {
    if (!body.empty() && !fields.Has("Content-Type")) {
      fields.Add("Content-Type", DetectContentType(body));
    }
    const auto [end, ec] = std::to_chars(length.data(), length.data() + length.size(), body.size());
    (void)ec;
    fields.Add("Content-Length", std::string_view(length.data(), static_cast<std::size_t>(end - length.data())));
  }
  return close;
}

// The Connection field line that ends the head, if any: as the fields above add it.
std::string_view connectionLine(bool close, unsigned version) {
  if (close) return "Connection: close\r\n";
  if (version == 10) return "Connection: keep-alive\r\n";
  return {};
}

}  // namespace

// The head of a kept answer as one server sends it: the text before the Date value and the
// text after it up to the fields that vary (without the closing blank line), or, when the
// handler fields carry their own Date, all of it in `before`.
struct PreparedHead {
  std::uint64_t server = 0;
  std::string before;
  std::string after;
  bool dated = false;
  bool close = false;  // the fields ask for the connection to close
};

struct PreparedHeadAccess {
  static std::shared_ptr<const PreparedHead> Load(const PreparedAnswer& a) {
    return a.head_.load(std::memory_order_acquire);
  }
  static void Store(const PreparedAnswer& a, std::shared_ptr<const PreparedHead> h) {
    a.head_.store(std::move(h), std::memory_order_release);
  }
};

namespace {

// Stands for the Date value while a kept answer's head is built, as long as a real one.
constexpr std::string_view kDatePlaceholder = "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"
                                              "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"
                                              "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f";

// The head of `a` for the server `server`: built with the same fields and order as any other
// answer, then cut around the Date value. Null when the fields that vary could not simply be
// appended (the every-answer fields name Connection themselves).
std::shared_ptr<const PreparedHead> preparedHead(const PreparedAnswer& a, std::uint64_t server,
                                                 const FieldList& everyAnswer) {
  if (auto h = PreparedHeadAccess::Load(a); h && h->server == server) return h;
  for (const auto& [name, value] : everyAnswer) {
    if (ascii::EqualsIgnoreCase(name, "Connection")) return nullptr;
  }
  auto h = std::make_shared<PreparedHead>();
  h->server = server;
  HeadFields fields;
  std::array<char, 24> length;
  h->close = collectFields(a.Status(), a.Fields(), everyAnswer, a.Body(), kDatePlaceholder, fields, length);
  std::string text;
  fields.Serialize(a.Status(), text);
  text.resize(text.size() - 2);  // the blank line, which goes after the Connection field
  // Only the server's own fields (Content-Type, Content-Length) follow its Date field.
  const std::string dateLine = "\r\nDate: " + std::string(kDatePlaceholder) + "\r\n";
  const std::size_t at = text.rfind(dateLine);
  if (at != std::string::npos) {
    h->dated = true;
    const std::size_t value = at + dateLine.size() - 2 - kDatePlaceholder.size();
    h->before = text.substr(0, value);
    h->after = text.substr(value + kDatePlaceholder.size());
  } else {
    h->before = std::move(text);
  }
  PreparedHeadAccess::Store(a, h);
  return h;
}

Outgoing buildResponse(const Request& req, ResponseWriter& writer, bool keepAlive, std::uint64_t server,
                       const FieldList& everyAnswer, std::string& headBuffer) {
  Outgoing out;
  if (!writer.HeaderWritten()) writer.WriteHeader(200);
  const int status = writer.Status();
  out.close = !keepAlive;
  const bool sendBody = bodyAllowed(status) && req.Method != "HEAD";
  if (const auto& prepared = writer.Prepared()) {
    if (const auto head = preparedHead(*prepared, server, everyAnswer)) {
      // Only the Date value and the Connection field are written here; the rest was built once.
      out.close = out.close || head->close;
      headBuffer.clear();
      headBuffer.append(head->before);
      if (head->dated) {
        headBuffer.append(dateNow());
        headBuffer.append(head->after);
      }
      headBuffer.append(connectionLine(out.close, req.Version));
      headBuffer.append("\r\n");
      out.head = headBuffer;
      if (sendBody) {
        out.staticBody = writer.StaticBody();
        out.staticOwner = writer.StaticBodyOwner();
      }
      return out;
    }
  }
  // The fields point into the writer's headers, the options and the texts below, which all
  // outlive the serialization.
  static thread_local HeadFields scratch;
  HeadFields& fields = scratch;
  fields.Clear();
  std::array<char, 24> length;
  if (collectFields(status, writer.SentHeader(), everyAnswer, writer.Body(), dateNow(), fields, length)) {
    out.close = true;
  }
  if (sendBody) {
    if (writer.StaticBody().data()) {
      out.staticBody = writer.StaticBody();
      out.staticOwner = writer.StaticBodyOwner();
    } else {
      out.body = writer.TakeBody();
    }
  }
  if (out.close) {
    fields.Add("Connection", "close");
  } else if (req.Version == 10) {
    fields.Add("Connection", "keep-alive");
  }
  headBuffer.clear();
  fields.Serialize(status, headBuffer);
  fields.Clear();
  out.head = headBuffer;
  return out;
}

// The server's own refusal of a malformed request; `extraLines` are further header lines, each
// ending in CRLF.
std::string errorAnswer(int status, std::string_view extraLines) {
  std::string text = std::to_string(status) + " " + statusText(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " +
         dateNow() + "\r\n" + std::string(extraLines) + "Content-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + text;
}

// Where a connection is, for the descriptor budget: reading a request head, idle between
// requests, or busy with a body, a handler or an answer.
enum class Phase : std::uint8_t { kHead, kIdle, kBusy };

// Times in steady-clock ticks, as the connections keep them in atomics.
std::int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
std::int64_t ticks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

constexpr std::size_t kReadChunk = 4096;

// The most header fields that a connection keeps room for between requests.
constexpr std::size_t kKeptHeaderFields = 32;

std::uint64_t nextServerId() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

struct Server::Impl {
  class Connection;

  Impl(Handler root, ServerOptions o)
      : options(std::move(o)),
        threads(options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency())) {
    // One I/O context per connection thread, each run by that thread alone: a connection's
    // reads, its handler and its writes, and the database waits of its handler, all happen on
    // one thread, with no hand-over to another thread and no wake-up of one. With a context
    // shared by all threads, every completion could wake another thread, and the lock of the
    // shared queue passed between them on every operation. The thread that calls Serve runs
    // the acceptor and the deadline sweep on a context of their own, so that neither waits
    // behind a connection's work, nor holds one up.
    iocs.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      // Makes the context's reactor (its epoll, event and timer descriptors) now, not with its
      // first connection, which may come when no descriptor is left.
      tcp::socket unused(*iocs.back());
    }
    mux.Handle("/", std::move(root));
    for (const auto& [name, value] : options.everyAnswer) everyAnswerLines += name + ": " + value + "\r\n";
    const auto& l = options.limits;
    const auto shortest = std::min({l.header, l.bodyProgress, l.idle, l.writeProgress});
    sweepInterval = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

  Error listen(std::string_view hostport, bool anyPort);
  awaitable<void> acceptLoop();
  // Closes the connections whose current read or write has run past its time limit. Runs on
  // a timer every sweepInterval while serving.
  awaitable<void> sweepLoop();
  void start(tcp::socket socket);
  // Closes up to a batch of the connections that hold a descriptor without doing work, oldest
  // first; returns how many were asked to close.
  std::size_t reapStalled();
  // The live connections for which pred holds. The list is read under connsMu; pred runs,
  // and the other references go, after it is given back.
  template <class Pred>
  std::vector<std::shared_ptr<Connection>> connectionsWhere(Pred pred);

  ServerOptions options;
  unsigned threads;
  // Tells this server's heads of kept answers from those of other servers.
  const std::uint64_t id = nextServerId();
  ServeMux mux;
  // options.everyAnswer as header lines, for the raw refusals of malformed requests.
  std::string everyAnswerLines;
  // Every live connection, for sweepLoop and reapStalled. Declared before iocs: connections left
  // suspended when serving ends are destroyed with their context and leave this list as they go.
  Mutex connsMu;
  std::list<std::weak_ptr<Connection>> conns MEROVANE_GUARDED_BY(connsMu);
  // Set before serving, read-only afterwards; see SetConnectionHeldHookForTest.
  std::function<void(const std::function<bool()>&)> connectionHeldForTest;
  // The connections', one per thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // The acceptor's and the deadline sweep's, run by the thread that calls Serve. Declared after
  // iocs, so it goes first: an accept still pending holds the socket of the next connection,
  // which belongs to one of iocs and must go before its context does.
  asio::io_context ioc{1};
  // The context of the next accepted connection, in turn.
  asio::io_context& nextContext() { return *iocs[nextIoc++ % iocs.size()]; }
  std::size_t nextIoc = 0;  // used by the accept loop alone
  void stopAll() {
    ioc.stop();
    for (auto& c : iocs) c->stop();
  }
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string address;
  // How often deadlines are checked: a quarter of the shortest limit, between 10 ms and 1 s.
  std::chrono::milliseconds sweepInterval{1000};
  std::atomic<bool> stopped{false};
  Mutex mu;
  Error serveErr MEROVANE_GUARDED_BY(mu);
};

// One client connection: reads a request, has the handler build its answer, writes it, and
// again while the client keeps the connection. Everything that touches its socket runs on the
// executor of its socket, the I/O context of one connection thread, which that thread alone
// runs: its coroutine, the watch for a client that has gone, and the closes asked for by
// sweepLoop (a read or write past its deadline) and reapStalled. So they run one at a time
// with no strand, whose hand-offs and reference counts would cost on every completion.
// Callbacks hold a reference to it, so none outlives it.
//
// Time limits are deadlines that the coroutine sets before each read or write (an atomic
// store, no timer per operation); sweepLoop compares them with the clock.
class Server::Impl::Connection final : public std::enable_shared_from_this<Connection>,
                                      public ClientWatch {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        since_(steadyNow()) {}
  ~Connection() {
    MutexLock lock(server_.connsMu);
    if (registered_) server_.conns.erase(entry_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Enters the server's list; by the accepting coroutine, before the connection runs.
  void enlist(const std::shared_ptr<Connection>& self) {
    MutexLock lock(server_.connsMu);
    entry_ = server_.conns.insert(server_.conns.end(), self);
    registered_ = true;
  }

  awaitable<void> run();

  // Whether reapStalled may close it: idle, or on one request head since before headCutoff.
  bool stalled(std::int64_t headCutoff) const {
    const Phase p = phase_.load(std::memory_order_relaxed);
    return p == Phase::kIdle || (p == Phase::kHead && since_.load(std::memory_order_relaxed) < headCutoff);
  }
  std::int64_t since() const { return since_.load(std::memory_order_relaxed); }
  bool overdue(std::int64_t now) const {
    const std::int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d < now;
  }

  // From any thread: closes the connection on its thread if it is still stalled there.
  void reap(std::int64_t headCutoff) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), headCutoff] {
      if (self->stalled(headCutoff)) self->close();
    });
  }
  // From any thread: closes the connection on its thread if its deadline has still passed.
  void expire() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->overdue(steadyNow())) self->close();
    });
  }

  std::stop_token Watch() override;

 private:
  awaitable<void> serve();
  // Moves the checked head of a request from the parser into req.
  void takeHead(Request& req, Parser& parser, HeadCheck& check);
  // Reads until the parser holds the request line and header fields; `idle` when nothing of
  // the request has arrived yet and the connection waits between requests.
  awaitable<HeadRead> readHead(Parser& parser, bool idle);
  // Reads the body of the request whose head the parser holds, first telling a client that
  // waits for it to go on when `expectContinue`.
  awaitable<BodyRead> readBody(Parser& parser, bool expectContinue);
  // Ends the watch for a client that has gone, once its read has ended.
  awaitable<void> endWatch();
  awaitable<bool> writeAll(std::string_view data);
  // Writes as much of the answer as the socket takes now, without waiting; true when all of it
  // went.
  bool writeNow(Outgoing& out);
  // Writes the rest of the answer, waiting for the socket as needed.
  awaitable<bool> writeResponse(Outgoing& out);
  awaitable<void> answerError(int status);
  awaitable<void> lingeringClose();

  void setPhase(Phase p) {
    since_.store(steadyNow(), std::memory_order_relaxed);
    phase_.store(p, std::memory_order_relaxed);
  }
  // The next read or write must end within `limit`; or, with none, it has no limit.
  void expiresAfter(std::chrono::milliseconds limit) {
    deadline_.store(steadyNow() + ticks(limit), std::memory_order_relaxed);
  }
  void expiresNever() { deadline_.store(0, std::memory_order_relaxed); }
  void close() {
    beast::error_code ec;
    socket_.close(ec);
  }
  const ConnectionLimits& limits() const { return server_.options.limits; }

  Impl& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string head_;  // the head of the answer being written, kept for the next
  Headers spareHeaders_;  // the last request's header list, empty, for the next request
  std::string remote_;
  // The watch for a client that has gone, while a handler runs.
  bool watching_ = false;
  bool watchPending_ = false;         // its read is under way
  std::stop_source gone_{std::nostopstate};
  // Read by reapStalled from other threads; written on the connection's thread.
  std::atomic<Phase> phase_{Phase::kHead};
  std::atomic<std::int64_t> since_;
  std::atomic<std::int64_t> deadline_{0};  // steady clock ticks; 0 for none
  bool registered_ MEROVANE_GUARDED_BY(server_.connsMu) = false;
  std::list<std::weak_ptr<Connection>>::iterator entry_ MEROVANE_GUARDED_BY(server_.connsMu);
};

Server::Server(Handler root, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(options))) {}

Server::~Server() {
  Stop();
  // Suspended connections are destroyed with the io_context, before the handlers they use.
  impl_->acceptor.reset();
}

Error Server::Listen(std::string_view hostport) { return impl_->listen(hostport, false); }

Error Server::ListenOnFreePortForTest(std::string_view host) {
  return impl_->listen(std::string(host) + ":0", true);
}

Error Server::Impl::listen(std::string_view hostport, bool anyPort) {
  std::string addr(hostport);
  auto fail = [&](ErrorKind kind, const std::string& why) {
    return Error(kind, "listen tcp " + addr + ": " + why);
  };
  // A failed socket call: kBusy for an address that another socket holds, kIOError otherwise.
  auto failed = [&](const beast::error_code& ec, const std::string& what) {
    const bool held = ec == asio::error::address_in_use;
    return fail(held ? ErrorKind::kBusy : ErrorKind::kIOError, what + ec.message());
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(ErrorKind::kInvalidArgument, "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string service = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A port is a decimal number from 1 to 65535; the resolver would take a service name, or
  // wrap a larger number around to some other port.
  unsigned long portNumber = 0;
  if (service.empty() || service.size() > 5 ||
      service.find_first_not_of("0123456789") != std::string::npos ||
      (portNumber = std::stoul(service)) > 65535 || (portNumber == 0 && !anyPort)) {
    return fail(ErrorKind::kInvalidArgument, "invalid port \"" + service + "\"");
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(portNumber));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, service, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
      const bool unknown = ec == asio::error::host_not_found || ec == asio::error::service_not_found;
      return fail(unknown ? ErrorKind::kNotFound : ErrorKind::kIOError, ec.message());
    }
    if (results.empty()) return fail(ErrorKind::kNotFound, "no such host");
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor a(ioc);
  a.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return failed(ec, "");
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    a.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failed(ec, "");
  a.bind(endpoint, ec);
  if (ec) return failed(ec, "bind: ");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec, "listen: ");
  port = a.local_endpoint(ec).port();
  address = addr;
  a.non_blocking(true, ec);
  if (ec) return failed(ec, "");
  acceptor.emplace(std::move(a));
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::SetConnectionHeldHookForTest(std::function<void(const std::function<bool()>&)> hook) {
  impl_->connectionHeldForTest = std::move(hook);
}

Error Server::Serve() {
  if (!impl_->acceptor) return Error::InvalidArgument("http: Serve called before Listen");
  if (impl_->stopped) return {};
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  asio::co_spawn(impl_->ioc, impl_->sweepLoop(), asio::detached);
  // The connections' contexts wait for connections until Stop, or a failed accept, stops them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  std::vector<std::thread> pool;
  for (auto& ctx : impl_->iocs) {
    asio::io_context& c = *ctx;
    idle.push_back(asio::make_work_guard(c));
    pool.emplace_back([&c] { c.run(); });
  }
  impl_->ioc.run();
  // The acceptor's context stops only when serving ends; so do the others.
  impl_->stopAll();
  for (auto& t : pool) t.join();
  MutexLock lock(impl_->mu);
  return impl_->serveErr;
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->stopAll();
}

void Server::Impl::start(tcp::socket socket) {
  auto executor = socket.get_executor();
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  c->enlist(c);
  asio::co_spawn(executor, [c]() { return c->run(); }, asio::detached);
}

template <class Pred>
std::vector<std::shared_ptr<Server::Impl::Connection>> Server::Impl::connectionsWhere(Pred pred) {
  // References are taken under the lock, and judged and dropped only after it: a connection
  // whose coroutine has ended meanwhile on another thread goes with the last reference, and
  // its destructor takes connsMu to leave the list.
  std::vector<std::shared_ptr<Connection>> live;
  {
    MutexLock lock(connsMu);
    live.reserve(conns.size());
    for (const auto& w : conns) {
      if (auto c = w.lock()) {
        if (connectionHeldForTest) connectionHeldForTest([&c] { return c.use_count() == 1; });
        live.push_back(std::move(c));
      }
    }
  }
  std::erase_if(live, [&](const std::shared_ptr<Connection>& c) { return !pred(*c); });
  return live;
}

std::size_t Server::Impl::reapStalled() {
  constexpr std::size_t kBatch = 32;
  const std::int64_t headCutoff = steadyNow() - ticks(options.limits.stalledHead);
  // Their ages as they were now: the sort needs values that do not change under it.
  std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> stalled;
  for (auto& c : connectionsWhere([&](const Connection& c) { return c.stalled(headCutoff); })) {
    stalled.emplace_back(c->since(), std::move(c));
  }
  const std::size_t n = std::min(kBatch, stalled.size());
  std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(n), stalled.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) stalled[i].second->reap(headCutoff);
  return n;
}

awaitable<void> Server::Impl::sweepLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stopped) {
    timer.expires_after(sweepInterval);
    co_await timer.async_wait(tuple_awaitable);
    const std::int64_t now = steadyNow();
    for (auto& c : connectionsWhere([now](const Connection& c) { return c.overdue(now); })) c->expire();
  }
}

awaitable<void> Server::Impl::acceptLoop() {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(nextContext().get_executor(), tuple_awaitable);
    if (ec) {
      if (stopped) co_return;
      if (temporaryAcceptError(ec)) {
        const bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        if (outOfDescriptors && reapStalled() > 0) {
          // The closes run on the connections' threads; try again as soon as they are done.
          delay = std::chrono::milliseconds(1);
        } else {
          delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay * 2, std::chrono::milliseconds(1000));
        }
        asio::steady_timer timer(executor, delay);
        co_await timer.async_wait(tuple_awaitable);
        continue;
      }
      {
        MutexLock lock(mu);
        serveErr = Error::IOError("accept tcp " + address + ": " + ec.message());
      }
      stopAll();
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    start(std::move(socket));
    // Take whatever else waits in the backlog now, so that a burst of new connections is not
    // accepted one per round of the scheduler behind every busy connection.
    for (int more = 0; more < 256; ++more) {
      tcp::socket next(nextContext());
      beast::error_code aec;
      acceptor->accept(next, aec);
      if (aec) break;  // would_block when the backlog is empty; real failures show up above
      start(std::move(next));
    }
  }
}

awaitable<void> Server::Impl::Connection::run() {
  // Nothing that goes wrong on one connection may reach the others.
  try {
    co_await serve();
  } catch (const std::exception& e) {
    if (server_.options.errorLog) server_.options.errorLog(std::string("http: connection failed: ") + e.what());
  }
  co_await endWatch();
  close();
}

awaitable<void> Server::Impl::Connection::serve() {
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Writes are tried at once, without waiting for the socket; see writeNow.
  socket_.non_blocking(true, ec);
  {
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The steps of a request run in this one coroutine, whose frame lives as long as the
  // connection: a request starts no coroutine of the server's own unless it has to wait for
  // its head, its body or the socket, and the handler's coroutine is the only one the server
  // calls.
  for (bool first = true;; first = false) {
    Request req;
    Parser parser;
    // The header list of the request before, emptied, so that a request's fields go where the
    // last one's were.
    parser.head.headers = std::move(spareHeaders_);
    // Between requests, with nothing of the next one read yet, the connection idles.
    const bool idle = !first && buffer_.size() == 0;
    const HeadRead head = co_await readHead(parser, idle);
    if (head.kind == HeadRead::kGone) co_return;
    if (head.kind == HeadRead::kMalformed) {
      co_await answerError(head.status);
      co_return;
    }
    HeadCheck check = CheckHead(parser.head);
    if (check.rejectStatus != 0) {
      co_await answerError(check.rejectStatus);
      co_return;
    }
    takeHead(req, parser, check);
    const bool keepAlive = parser.keep_alive();
    if (!parser.is_done()) {
      const BodyRead body = co_await readBody(parser, check.expectContinue);
      if (body == BodyRead::kGone) co_return;
      if (body == BodyRead::kMalformed) {
        co_await answerError(400);
        co_return;
      }
    }
    req.Body = std::move(parser.body);
    req.BodyTooLarge = parser.overflow;

    // The handler; nothing is written when it threw or the client has gone.
    ResponseWriter writer;
    bool failed = false;
    req.SetClientWatch(this);
    try {
      if (!server_.options.admit || server_.options.admit(writer, req)) co_await server_.mux.Serve(writer, req);
    } catch (const std::exception& e) {
      failed = true;
      if (server_.options.errorLog) server_.options.errorLog("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      failed = true;
      if (server_.options.errorLog) server_.options.errorLog("http: panic serving " + remote_);
    }
    req.SetClientWatch(nullptr);
    if (watching_) co_await endWatch();
    const bool gone = gone_.stop_possible() && gone_.stop_requested();
    gone_ = std::stop_source(std::nostopstate);
    if (failed || gone) co_return;

    Outgoing out = buildResponse(req, writer, keepAlive, server_.id, server_.options.everyAnswer, head_);
    if (!writeNow(out)) {
      const bool written = co_await writeResponse(out);
      if (!written) co_return;
    }
    if (out.close) {
      co_await lingeringClose();
      co_return;
    }
    // An idle connection keeps only a small buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > (std::size_t{64} << 10)) buffer_.shrink_to_fit();
    if (head_.capacity() > (std::size_t{64} << 10)) std::string().swap(head_);
    if (req.Headers.Capacity() <= kKeptHeaderFields) {
      spareHeaders_ = std::move(req.Headers);
      spareHeaders_.Clear();
    }
  }
}

void Server::Impl::Connection::takeHead(Request& req, Parser& parser, HeadCheck& check) {
  req.Method = std::move(parser.head.method);
  req.Target = std::move(parser.head.target);
  req.Version = parser.head.version >= 11 ? 11 : 10;
  req.RemoteAddr = remote_;
  req.Path = std::move(check.path);
  req.RawQuery = std::move(check.rawQuery);
  req.Headers = std::move(parser.head.headers);
}

awaitable<HeadRead> Server::Impl::Connection::readHead(Parser& parser, bool idle) {
  parser.header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
  parser.body_limit(boost::none);
  // An idle connection has `idle` until the next request begins; from its first bytes on, the
  // request line and headers must arrive within `header`, however slowly they trickle.
  if (idle) {
    setPhase(Phase::kIdle);
    expiresAfter(limits().idle);
  } else {
    if (phase_.load(std::memory_order_relaxed) != Phase::kHead) setPhase(Phase::kHead);
    expiresAfter(limits().header);
  }
  // Parses what the buffer holds and reads more until the head is complete.
  beast::error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || parser.is_header_done()) break;
    }
    auto [e, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
    if (e) {
      ec = e;
      break;
    }
    buffer_.commit(n);
    if (idle) {
      idle = false;
      setPhase(Phase::kHead);
      expiresAfter(limits().header);
    }
  }
  expiresNever();
  setPhase(Phase::kBusy);
  if (!ec) co_return HeadRead{HeadRead::kHead, 0};
  if (peerEnded(ec)) co_return HeadRead{HeadRead::kGone, 0};
  if (ec == bhttp::error::header_limit) co_return HeadRead{HeadRead::kMalformed, 431};
  if (ec == bhttp::error::bad_version) co_return HeadRead{HeadRead::kMalformed, 505};
  co_return HeadRead{HeadRead::kMalformed, 400};
}

awaitable<BodyRead> Server::Impl::Connection::readBody(Parser& parser, bool expectContinue) {
  if (parser.is_done()) co_return BodyRead::kBody;
  if (expectContinue) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const bool continued = co_await writeAll(kContinue);
    if (!continued) co_return BodyRead::kGone;
  }
  // The body may take as long as it likes while it keeps coming.
  while (!parser.is_done()) {
    expiresAfter(limits().bodyProgress);
    auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, tuple_awaitable);
    (void)n;
    expiresNever();
    if (!ec) continue;
    co_return peerEnded(ec) ? BodyRead::kGone : BodyRead::kMalformed;
  }
  co_return BodyRead::kBody;
}

std::stop_token Server::Impl::Connection::Watch() {
  if (watching_) return gone_.get_token();
  watching_ = true;
  gone_ = std::stop_source();
  watchPending_ = true;
  // Reads on while the handler runs: the end of the stream or a reset means the client has
  // gone, unless it sent a further request first (which stays in the buffer for its turn).
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      asio::bind_executor(socket_.get_executor(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->watchPending_ = false;
        if (!ec) {
          self->buffer_.commit(n);
        } else if (ec != asio::error::operation_aborted &&
                   !(ec == asio::error::eof && self->buffer_.size() > 0)) {
          self->gone_.request_stop();
        }
      }));
  return gone_.get_token();
}

awaitable<void> Server::Impl::Connection::endWatch() {
  if (!watching_) co_return;
  if (watchPending_) {
    beast::error_code ec;
    socket_.cancel(ec);
    // The cancel has queued the read's handler (aborted, or with the data that came first),
    // to run on this thread once this coroutine yields it; nothing it waits for is outside.
    // Yielding through the queue costs less than a timer to be woken by, which would arm the
    // reactor's timer descriptor whenever it is the only timer on its I/O context.
    while (watchPending_) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  watching_ = false;
}

awaitable<bool> Server::Impl::Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    expiresAfter(limits().writeProgress);
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), tuple_awaitable);
    expiresNever();
    if (ec) co_return false;
    data.remove_prefix(n);
  }
  co_return true;
}

bool Server::Impl::Connection::writeNow(Outgoing& out) {
  // The socket is in non-blocking mode: a write that the socket cannot take at once fails with
  // would_block, and writeResponse waits for it. The usual answer leaves here whole, with no
  // round through the scheduler.
  std::string_view head = out.head;
  std::string_view body = out.Body();
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
  beast::error_code ec;
  const std::size_t n = socket_.write_some(pieces, ec);
  if (ec) return false;  // writeResponse tries again, and meets a real failure itself
  out.sent = n;
  return n == head.size() + body.size();
}

awaitable<bool> Server::Impl::Connection::writeResponse(Outgoing& out) {
  // The head and the body leave together in one gather write; what a write leaves over goes in
  // the next, in order. Each write must make progress within the limit, however long the whole
  // answer takes.
  std::string_view head = out.head;
  std::string_view body = out.Body();
  const std::size_t fromHead = std::min(out.sent, head.size());
  head.remove_prefix(fromHead);
  body.remove_prefix(out.sent - fromHead);
  while (!head.empty() || !body.empty()) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
    expiresAfter(limits().writeProgress);
    auto [ec, n] = co_await socket_.async_write_some(pieces, tuple_awaitable);
    expiresNever();
    if (ec) co_return false;
    const std::size_t fromHead = std::min(n, head.size());
    head.remove_prefix(fromHead);
    body.remove_prefix(n - fromHead);
  }
  co_return true;
}

awaitable<void> Server::Impl::Connection::answerError(int status) {
  // Named, and awaited outside a condition: g++ 12 mishandles temporaries of a co_await
  // there.
  const std::string raw = errorAnswer(status, server_.everyAnswerLines);
  const bool written = co_await writeAll(raw);
  if (written) co_await lingeringClose();
}

awaitable<void> Server::Impl::Connection::lingeringClose() {
  // Half-close, then read and drop what the client still sends for a short while, so that
  // unread input does not turn the close into a reset that destroys the answer in flight.
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  expiresAfter(std::chrono::milliseconds(500));
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < (std::size_t{256} << 10)) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (rec) break;
    drained += n;
  }
  expiresNever();
  close();
}

}  // namespace merovane::http
