#pragma once
// The per-request pair of response writer and request handed to every handler of the service,
// with the operations that read path variables and query parameters.
//
// A Context belongs to one request and is valid for the duration of one handler call.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace merovane::rest {

// Thrown by the Mux*Var conversions to abort the handler; the server closes the connection.
class HandlerAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One field of a record that UnmarshalUrlVars fills: the parameter name and where its value goes.
struct UrlVarField {
  std::string name;
  std::variant<std::string*, std::int64_t*, std::int32_t*, bool*, double*> dest;
};

struct Context {
  http::ResponseWriter& Writer;
  http::Request& Request;

  // The first value of the query parameter `key`; empty when absent or when the query holds a
  // malformed escape anywhere.
  std::string UrlVar(std::string_view key) const;
  // Every value of the query parameter `key`, in order; empty when the query does not decode.
  std::vector<std::string> UrlVars(std::string_view key) const;
  // The path variable `key` captured by the matched route, or the empty text.
  std::string MuxStringVar(std::string_view key) const;
  // The path variable read as a signed decimal integer; throws HandlerAbort with
  // "Context.MuxInt64Var(): %s" (or "Context.MuxInt32Var(): %s") when it does not convert.
  std::int64_t MuxInt64Var(std::string_view key) const;
  std::int64_t MuxIntVar(std::string_view key) const { return MuxInt64Var(key); }
  std::int32_t MuxInt32Var(std::string_view key) const;
  // Fills the given fields from the query parameters (first value of each); parameters that
  // match no field are ignored. "Could not parse query string" when the query does not decode;
  // "Parameter '%s': Invalid value" when a value does not convert to its field's type.
  Error UnmarshalUrlVars(const std::vector<UrlVarField>& fields) const;
};

// The form of every handler of the service.
using HTTPHandler = std::function<boost::asio::awaitable<void>(Context)>;
// The handler form of the HTTP server.
using RawHTTPHandler = http::Handler;

}  // namespace merovane::rest
