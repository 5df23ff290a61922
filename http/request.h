#pragma once
// The request and response objects that the server hands to handlers, and the handler form.
//
// A Request and its ResponseWriter belong to one connection and are used by one handler call
// at a time; nothing here is shared between requests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "http/form.h"
#include "http/headers.h"

namespace merovane::http {

// What the server lends a request so that its handler can learn that the client has gone.
class ClientWatch {
 public:
  // Starts watching the connection (once; later calls return the same token) and returns a
  // token that is stop-requested when the client closes or resets the connection before the
  // handler is done. Called on the handler's own executor only.
  virtual std::stop_token Watch() = 0;

 protected:
  ~ClientWatch() = default;
};

class Request {
 public:
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // the request target as sent, e.g. "/reports/ab?action=edit"
  std::string Path;        // the target's path, percent-decoded; empty for "*" and CONNECT
  std::string RawQuery;    // the target's query without "?", still encoded
  unsigned Version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  http::Headers Headers;
  std::string Body;        // the body, up to kMaxFormBodyBytes of it
  bool BodyTooLarge = false;  // the body was longer than kMaxFormBodyBytes and was not kept
  std::string RemoteAddr;  // "ip:port" of the client

  // Path variables captured by the route that matched this request; set by the router for the
  // duration of the handler call.
  std::map<std::string, std::string> Vars;

  // The merged form: the fields of a URL-encoded or multipart body first, then the query
  // string; decoded on first use. Malformed pairs are skipped.
  const Values& Form();
  // The first value of the form field `key`, or the empty text.
  std::string FormValue(std::string_view key);

  // A token that is stop-requested once the client has gone (closed or reset the connection,
  // with no further request sent) while the handler runs; work done only for this client can
  // then stop early, and the server writes nothing more. Watching costs a read on the socket,
  // so it starts with the first call. A request that the server did not lend a watch (one
  // built by a test) gives a token that never stops.
  std::stop_token ClientGone() { return watch_ ? watch_->Watch() : std::stop_token{}; }
  // Lends the watch; by the server, for the duration of the handler call.
  void SetClientWatch(ClientWatch* watch) { watch_ = watch; }

 private:
  std::optional<Values> form_;
  ClientWatch* watch_ = nullptr;
};

// The head that a server built for a PreparedAnswer; the server's own.
struct PreparedHead;

// An answer kept to be sent again and again as it is, such as a cached page: its status,
// header fields and body are fixed when it is made. The server builds the head once, as it
// would build it from a handler that set these fields and wrote this body, and on each sending
// fills in only what varies between answers: the Date and Connection fields. Immutable, so any
// number of requests may send one at once.
class PreparedAnswer {
 public:
  PreparedAnswer(int status, Headers fields, std::string body)
      : status_(status), fields_(std::move(fields)), body_(std::move(body)) {}
  PreparedAnswer(const PreparedAnswer&) = delete;
  PreparedAnswer& operator=(const PreparedAnswer&) = delete;

  int Status() const { return status_; }
  const Headers& Fields() const { return fields_; }
  const std::string& Body() const { return body_; }

 private:
  friend struct PreparedHeadAccess;
  const int status_;
  const Headers fields_;
  const std::string body_;
  // The head built by the server that sent it last.
  mutable std::atomic<std::shared_ptr<const PreparedHead>> head_;
};

class ResponseWriter {
 public:
  // The response headers; changes after WriteHeader or the first Write have no effect.
  http::Headers& Header() {
    // WriteHeader moved the fields into sent_; the live ones are a copy of them from here on,
    // made only when asked for.
    if (written_ && !copied_) {
      header_ = SentHeader();
      copied_ = true;
    }
    return header_;
  }
  // Sets the status code. Only the first call counts; the headers are fixed from then on.
  void WriteHeader(int status);
  // Appends to the body; the first write without an earlier WriteHeader sets status 200.
  void Write(std::string_view data);
  // The same, taking over the text's buffer when nothing was written before.
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // The same, for bytes that stay valid and unchanged until the response has been sent (the
  // executable's own data): when nothing was written before, they are sent from where they
  // are, without a copy.
  void WriteStatic(std::string_view data);
  // The same for a text that others share (a page kept for reuse): when nothing was written
  // before, it is sent from where it is, and the response keeps it alive until it is sent.
  void WriteShared(std::shared_ptr<const std::string> data);
  // Answers with a kept answer. When nothing was set or written before, its status, fields and
  // body are the response and the server sends its prebuilt head; otherwise its fields and
  // body are added as by Header().Add and WriteShared (and its status as by WriteHeader).
  void WritePrepared(std::shared_ptr<const PreparedAnswer> answer);

  bool HeaderWritten() const { return written_; }
  int Status() const { return status_; }
  // The headers as fixed by WriteHeader (or the live ones before that).
  const http::Headers& SentHeader() const {
    if (prepared_) return prepared_->Fields();
    return written_ ? sent_ : header_;
  }
  // The kept answer that WritePrepared gave as the whole response; null otherwise.
  const std::shared_ptr<const PreparedAnswer>& Prepared() const { return prepared_; }
  std::string_view Body() const { return static_.data() ? static_ : std::string_view(body_); }
  // The body when it was written by WriteStatic or WriteShared alone, else the empty view.
  std::string_view StaticBody() const { return static_; }
  // What keeps StaticBody's bytes alive when WriteShared gave them; null otherwise.
  const std::shared_ptr<const std::string>& StaticBodyOwner() const { return owner_; }
  // Hands the body over to the caller (the server, once the handler is done), unless it is
  // static.
  std::string TakeBody() { return std::move(body_); }

 private:
  http::Headers header_;
  http::Headers sent_;
  std::string body_;
  std::string_view static_;  // the body, when WriteStatic or WriteShared gave all of it
  std::shared_ptr<const std::string> owner_;  // static_'s bytes, when WriteShared gave them
  std::shared_ptr<const PreparedAnswer> prepared_;  // the whole response, when WritePrepared gave it
  int status_ = 200;
  bool written_ = false;
  bool copied_ = false;  // header_ holds a copy of sent_ again, after WriteHeader

  // Turns a response that WritePrepared gave whole into an ordinary one, before it changes.
  void unprepare();
};

// The handler form of the server: a coroutine that writes the whole response through the
// writer. Handlers may suspend (database, store writer); the connection waits for them.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// An awaitable that is complete at once: what a handler that is a plain function returns
// when it answered without waiting for anything.
boost::asio::awaitable<void> Answered();

// Answers with a redirect: `status` (301, 303, ...), the Location header and, for GET, a
// one-line HTML note linking to it.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The plain-text 404 answer: "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace merovane::http
