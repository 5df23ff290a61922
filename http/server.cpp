#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/mux.h"
#include "http/path.h"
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
  std::string method;
  std::string target;
  unsigned version = 11;
  Headers headers;
  std::string body;
  bool overflow = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, beast::error_code& ec) override {
    ec = {};
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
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

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

// What a request's header block asks for, or the status that rejects it.
struct HeaderCheck {
  int rejectStatus = 0;
  bool expectContinue = false;
};

HeaderCheck checkHeader(const Parser& parser) {
  HeaderCheck check;
  const unsigned version = parser.version;
  if (version < 10 || version > 19) {
    check.rejectStatus = 505;
    return check;
  }
  std::size_t lengths = 0, hosts = 0;
  std::vector<std::string> codings;
  bool hasCoding = false;
  std::vector<std::string> expects;
  for (const auto& [name, value] : parser.headers.Fields()) {
    if (EqualFold(name, "Content-Length")) {
      ++lengths;
      if (value.empty()) {
        check.rejectStatus = 400;
        return check;
      }
      for (char c : value) {
        if (c < '0' || c > '9') {
          check.rejectStatus = 400;
          return check;
        }
      }
    } else if (EqualFold(name, "Transfer-Encoding")) {
      hasCoding = true;
      std::string_view v = value;
      std::size_t i = 0;
      while (i <= v.size()) {
        std::size_t j = v.find(',', i);
        if (j == std::string_view::npos) j = v.size();
        std::string token = lowerTrim(v.substr(i, j - i));
        if (!token.empty()) codings.push_back(std::move(token));
        i = j + 1;
      }
    } else if (EqualFold(name, "Host")) {
      ++hosts;
    } else if (EqualFold(name, "Expect")) {
      expects.push_back(lowerTrim(value));
    }
  }
  if (lengths > 1 || hosts > 1 || (version >= 11 && hosts == 0)) {
    check.rejectStatus = 400;
    return check;
  }
  if (hasCoding) {
    // Framing by both a length and a coding, or a coding list that does not end in exactly one
    // "chunked", makes the body's end ambiguous: refuse it.
    if (lengths > 0 || version < 11 || codings.empty() || codings.back() != "chunked") {
      check.rejectStatus = 400;
      return check;
    }
    for (std::size_t k = 0; k + 1 < codings.size(); ++k) {
      check.rejectStatus = codings[k] == "chunked" ? 400 : 501;
      return check;
    }
  }
  for (const auto& e : expects) {
    if (e != "100-continue") {
      check.rejectStatus = 417;
      return check;
    }
    if (version >= 11) check.expectContinue = true;
  }
  return check;
}

// Splits the request target into the decoded path and the raw query. False for a target that
// is neither origin form, absolute form, "*", nor (for CONNECT) an authority.
bool splitTarget(std::string_view target, bool isConnect, Request& r) {
  if (target == "*") return true;
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      std::size_t slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (isConnect) {
      return true;  // authority form: no path
    } else {
      return false;
    }
  }
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) r.RawQuery = std::string(rest.substr(q + 1));
  return PathUnescape(rawPath, r.Path);
}

}  // namespace

struct Server::Impl {
  Impl(Handler root, ServerOptions o)
      : options(std::move(o)),
        threads(options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
        ioc(static_cast<int>(threads)) {
    mux.Handle("/", std::move(root));
  }

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  awaitable<void> serveConnection(tcp::socket& socket);
  awaitable<void> answerError(tcp::socket& socket, int status);
  awaitable<void> lingeringClose(tcp::socket& socket);

  ServerOptions options;
  unsigned threads;
  ServeMux mux;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string address;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  Error serveErr;  // guarded by mu
};

Server::Server(Handler root, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(options))) {}

Server::~Server() {
  Stop();
  // Suspended connections are destroyed with the io_context, before the handlers they use.
  impl_->acceptor.reset();
}

Error Server::Listen(std::string_view hostport) {
  std::string addr(hostport);
  auto fail = [&](const std::string& why) { return Error("listen tcp " + addr + ": " + why); };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string service = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (service.empty()) service = "0";

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, service, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no such host");
    endpoint = results.begin()->endpoint();
  }
  if (host.empty()) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(tcp::v6(), "", service, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    endpoint.port(results.begin()->endpoint().port());
  }

  tcp::acceptor acceptor(impl_->ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec.message());
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->address = addr;
  acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

Error Server::Serve() {
  if (!impl_->acceptor) return Error("http: Serve called before Listen");
  if (impl_->stopped) return {};
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < impl_->threads; ++i) {
    pool.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : pool) t.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->serveErr;
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->ioc.stop();
}

awaitable<void> Server::Impl::acceptLoop() {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
    if (ec) {
      if (stopped) co_return;
      if (temporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(executor, delay);
        co_await timer.async_wait(tuple_awaitable);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        serveErr = Error("accept tcp " + address + ": " + ec.message());
      }
      ioc.stop();
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    // Take whatever else waits in the backlog now, so that a burst of new connections is not
    // accepted one per round of the scheduler behind every busy connection.
    for (int more = 0; more < 256; ++more) {
      tcp::socket next(executor);
      beast::error_code aec;
      acceptor->accept(next, aec);
      if (aec) break;  // would_block when the backlog is empty; real failures show up above
      asio::co_spawn(executor, session(std::move(next)), asio::detached);
    }
  }
}

awaitable<void> Server::Impl::lingeringClose(tcp::socket& socket) {
  // Half-close, then read and drop what the client still sends for a short while, so that
  // unread input does not turn the close into a reset that destroys the answer in flight.
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(500));
  timer.async_wait([&socket](const beast::error_code& e) {
    if (!e) {
      beast::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < (std::size_t{256} << 10)) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (rec) break;
    drained += n;
  }
  timer.cancel();
  socket.close(ec);
}

awaitable<void> Server::Impl::answerError(tcp::socket& socket, int status) {
  std::string text = std::to_string(status) + " " + statusText(status);
  std::string raw = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " + dateNow() +
                    "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  co_await asio::async_write(socket, asio::buffer(raw), tuple_awaitable);
  co_await lingeringClose(socket);
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  // Nothing that goes wrong on one connection may reach the others.
  try {
    co_await serveConnection(socket);
  } catch (const std::exception& e) {
    if (options.errorLog) options.errorLog(std::string("http: connection failed: ") + e.what());
  }
  beast::error_code ec;
  socket.close(ec);
}

awaitable<void> Server::Impl::serveConnection(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote;
  {
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(boost::none);
    auto [rec, rn] = co_await bhttp::async_read_header(socket, buffer, parser, tuple_awaitable);
    (void)rn;
    if (rec) {
      if (rec == bhttp::error::end_of_stream || rec == bhttp::error::partial_message ||
          rec == asio::error::eof || rec == asio::error::connection_reset ||
          rec == asio::error::operation_aborted || rec == asio::error::bad_descriptor) {
        socket.close(ec);
        co_return;
      }
      int status = 400;
      if (rec == bhttp::error::header_limit) status = 431;
      if (rec == bhttp::error::bad_version) status = 505;
      co_await answerError(socket, status);
      co_return;
    }

    HeaderCheck check = checkHeader(parser);
    if (check.rejectStatus != 0) {
      co_await answerError(socket, check.rejectStatus);
      co_return;
    }

    Request req;
    req.Method = std::move(parser.method);
    req.Target = std::move(parser.target);
    req.Version = parser.version >= 11 ? 11 : 10;
    req.RemoteAddr = remote;
    if (!splitTarget(req.Target, req.Method == "CONNECT", req)) {
      co_await answerError(socket, 400);
      co_return;
    }
    req.Headers = std::move(parser.headers);
    const bool keepAlive = parser.keep_alive();

    if (!parser.is_done()) {
      if (check.expectContinue) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), tuple_awaitable);
        (void)wn;
        if (wec) {
          socket.close(ec);
          co_return;
        }
      }
      auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, tuple_awaitable);
      (void)bn;
      if (bec) {
        if (bec == bhttp::error::partial_message || bec == asio::error::eof ||
            bec == asio::error::connection_reset || bec == asio::error::operation_aborted) {
          socket.close(ec);
          co_return;
        }
        co_await answerError(socket, 400);
        co_return;
      }
    }
    req.Body = std::move(parser.body);
    req.BodyTooLarge = parser.overflow;

    ResponseWriter writer;
    bool failed = false;
    try {
      co_await mux.Serve(writer, req);
    } catch (const std::exception& e) {
      failed = true;
      if (options.errorLog) options.errorLog("http: panic serving " + remote + ": " + e.what());
    } catch (...) {
      failed = true;
      if (options.errorLog) options.errorLog("http: panic serving " + remote);
    }
    if (failed) {
      socket.close(ec);
      co_return;
    }
    if (!writer.HeaderWritten()) writer.WriteHeader(200);

    bhttp::response<bhttp::string_body> res;
    res.version(11);
    const int status = writer.Status();
    res.result(static_cast<unsigned>(status));
    bool closeAfter = !keepAlive;
    for (const auto& [name, value] : writer.SentHeader().Fields()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (lowerTrim(value) == "close") closeAfter = true;
        continue;
      }
      res.insert(name, value);
    }
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, dateNow());
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (bodyAllowed) {
      if (res.find(bhttp::field::content_type) == res.end() && !writer.Body().empty()) {
        res.set(bhttp::field::content_type, DetectContentType(writer.Body()));
      }
      res.set(bhttp::field::content_length, std::to_string(writer.Body().size()));
      if (req.Method != "HEAD") res.body() = writer.TakeBody();
    }
    if (closeAfter) {
      res.set(bhttp::field::connection, "close");
    } else if (req.Version == 10) {
      res.set(bhttp::field::connection, "keep-alive");
    }
    auto [wec, wn] = co_await bhttp::async_write(socket, res, tuple_awaitable);
    (void)wn;
    if (wec) {
      socket.close(ec);
      co_return;
    }
    if (closeAfter) {
      co_await lingeringClose(socket);
      co_return;
    }
    // An idle connection keeps only a small buffer.
    if (buffer.size() == 0 && buffer.capacity() > (std::size_t{64} << 10)) buffer.shrink_to_fit();
  }
}

}  // namespace merovane::http
