/*
 * Implements the lazily merged request form, the ResponseWriter's ways of building a response, and
 * the redirect and 404 helpers. The writer keeps its body in one of three forms: an owned string
 * body_, a borrowed view static_ (kept alive by owner_ when shared), or a whole PreparedAnswer in
 * prepared_. Appending to a borrowed or prepared body first turns it into an ordinary owned one.
 * WriteHeader fixes status and headers once by moving them into sent_.
 */
#include "http/request.h"

#include <utility>

#include "http/path.h"

namespace merovane::http {

const Values& Request::Form() {
  // The merged form is cached, so the body and query are parsed once per request; later changes to
  // Body or RawQuery are not seen.
  if (form_) return *form_;
  Values merged;
  std::string contentType = Headers.Get("Content-Type");
  if (!contentType.empty() && !BodyTooLarge) {
    MediaType mt = ParseMediaType(contentType);
    // A URL-encoded body is read only for POST, PUT and PATCH, a multipart body for any method; a
    // body cut off for size adds nothing.
    if (mt.ok && mt.type == "application/x-www-form-urlencoded" &&
        (Method == "POST" || Method == "PUT" || Method == "PATCH")) {
      merged = ParseQuery(Body).values;
    } else if (mt.ok && mt.type == "multipart/form-data") {
      auto boundary = mt.params.find("boundary");
      if (boundary != mt.params.end()) {
        MultipartForm mf = ParseMultipart(Body, boundary->second);
        if (mf.ok) merged = std::move(mf.values);
      }
    }
  }
  // Query values are appended after body values under the same key: body a=1 and query a=2 give a
  // = ["1", "2"], so FormValue prefers the body.
  for (auto& [key, vs] : ParseQuery(RawQuery).values) {
    auto& dst = merged[key];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  form_ = std::move(merged);
  return *form_;
}

std::string Request::FormValue(std::string_view key) { return FirstValue(Form(), key); }

void ResponseWriter::WriteHeader(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
  sent_ = std::move(header_);
  header_ = http::Headers();
}

void ResponseWriter::unprepare() {
  if (!prepared_) return;
  // sent_ gets a copy of the kept answer's fields, since the shared answer must not change;
  // written_ stays true, so the answer's status stands.
  sent_ = prepared_->Fields();
  prepared_.reset();
}

void ResponseWriter::WritePrepared(std::shared_ptr<const PreparedAnswer> answer) {
  if (!answer) return;
  // The body shares the kept answer's lifetime.
  std::shared_ptr<const std::string> body(answer, &answer->Body());
  // Only a writer with nothing set or written takes the answer whole; otherwise its fields join
  // headers already set and its body goes through WriteShared.
  if (written_ || !header_.Fields().empty()) {
    if (!written_) {
      for (const auto& [name, value] : answer->Fields().Fields()) header_.Add(name, value);
      WriteHeader(answer->Status());
    }
    WriteShared(std::move(body));
    return;
  }
  written_ = true;
  status_ = answer->Status();
  // static_ views the answer's body, owner_ holds it through the aliasing pointer, and prepared_
  // makes SentHeader report the answer's fields.
  static_ = *body;
  owner_ = std::move(body);
  prepared_ = std::move(answer);
}

void ResponseWriter::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  unprepare();
  // Borrowed bytes must not be changed, so they are copied into body_ and the view and its owner
  // dropped before appending.
  if (static_.data()) {
    body_.assign(static_);
    static_ = {};
    owner_.reset();
  }
  body_.append(data);
}

void ResponseWriter::WriteShared(std::shared_ptr<const std::string> data) {
  if (!written_) WriteHeader(200);
  // The shared text is kept by reference only as the first and whole body; anything else is copied
  // through Write, which also undoes a prepared answer.
  if (body_.empty() && !static_.data() && data) {
    static_ = *data;
    owner_ = std::move(data);
  } else if (data) {
    Write(std::string_view(*data));
  }
}

void ResponseWriter::WriteStatic(std::string_view data) {
  if (!written_) WriteHeader(200);
  // A view with no data pointer is never stored, since a null static_ is what marks "no borrowed
  // body".
  if (body_.empty() && !static_.data() && data.data()) {
    static_ = data;
  } else {
    Write(data);
  }
}

void ResponseWriter::Write(std::string&& data) {
  if (!written_) WriteHeader(200);
  unprepare();
  // A borrowed body must first be copied, which the view overload does; otherwise an empty body_
  // takes over data's buffer without copying.
  if (static_.data()) {
    Write(std::string_view(data));
  } else if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

namespace {
const char* redirectText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Moved";
  }
}
}  // namespace

// The coroutine is a lambda's: clang 14, optimising with sanitizers on, cannot assemble an
// empty coroutine that is a plain function ("Cannot represent a difference across sections").
boost::asio::awaitable<void> Answered() {
  return []() -> boost::asio::awaitable<void> { co_return; }();
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  if (r.Method == "GET") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    // The location is HTML-escaped inside the href, so quotes or "&" in a path cannot break out of
    // the attribute.
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + redirectText(status) + "</a>.\n");
  } else {
    w.WriteHeader(status);
  }
}

void NotFound(ResponseWriter& w) {
  // Built once, as the lines below would build it, for the usual writer with nothing set yet.
  static const auto kept = [] {
    Headers fields;
    fields.Set("Content-Type", "text/plain; charset=utf-8");
    fields.Set("X-Content-Type-Options", "nosniff");
    return std::make_shared<const PreparedAnswer>(404, std::move(fields), "404 page not found\n");
  }();
  // A handler that already set a header gets the same fields and text built afresh instead, so its
  // own headers stay in the response.
  if (!w.HeaderWritten() && w.SentHeader().Fields().empty()) {
    w.WritePrepared(kept);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace merovane::http
