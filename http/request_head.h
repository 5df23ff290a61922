#pragma once
// What a request's head alone decides, before any of its body is read: whether the server
// refuses the request, and with which status, and what its handler sees of the target. A
// pure function of the request line and header fields, so that every refusal can be checked
// without a connection.

#include <string>

#include "http/headers.h"

namespace merovane::http {

// A request line and its header fields as they arrived.
struct RequestHead {
  std::string method;
  std::string target;
  // The protocol version as major * 10 + minor: 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  Headers headers;
};

// The outcome of CheckHead.
struct HeadCheck {
  // 0 when the request goes on, otherwise the status of the server's refusal (first match):
  //   505  a version other than 1.x;
  //   400  a Content-Length that is empty or not all digits, or given twice; Host given twice,
  //        or missing from an HTTP/1.1 request; a Transfer-Encoding in HTTP/1.0, beside a
  //        Content-Length, or whose list of codings does not end in "chunked" or holds a
  //        second "chunked";
  //   501  a transfer coding other than "chunked";
  //   417  an Expect other than "100-continue";
  //   400  a target that is neither a path ("/..."), an absolute URL, "*", nor (for CONNECT)
  //        an authority, or whose path holds a malformed %-escape.
  int rejectStatus = 0;
  // Whether the client waits for "100 Continue" before it sends the body: an HTTP/1.1
  // request with "Expect: 100-continue".
  bool expectContinue = false;
  // The target's path with its %-escapes decoded, and its query as it was sent (without the
  // "?"); both empty for "*" and for an authority.
  std::string path;
  std::string rawQuery;
};

HeadCheck CheckHead(const RequestHead& head);

}  // namespace merovane::http
