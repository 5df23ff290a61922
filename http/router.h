#pragma once
// The request router: ordered routes with path templates whose variables carry regular
// expressions (RE2), an exact method and query matchers, strict-slash redirects with 301 and
// the plain-text 404 for everything unmatched (also for a wrong method; there is no 405).
//
// Build the router before serving; once serving, it is only read and may be used by any
// number of connections at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/request.h"

namespace merovane::http {

class Route {
 public:
  // Only requests with exactly one of these methods match (e.g. "GET"); none given matches all.
  Route& Methods(std::vector<std::string> methods);
  // The first value of the query parameter `key` must equal `value` exactly.
  Route& Queries(std::string key, std::string value);
  // The handler that serves the requests this route matches.
  Route& Handle(Handler h);

  // The error of the path template (an unbalanced brace or a bad pattern), kInvalidArgument;
  // such a route never matches.
  const Error& Err() const { return err_; }

 private:
  friend class Router;
  struct Compiled;
  std::shared_ptr<Compiled> re_;
  std::string template_;
  std::vector<std::string> vars_;
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, std::string>> queries_;
  Handler handler_;
  bool templateSlash_ = false;  // the template ends with "/"
  Error err_;
};

class Router {
 public:
  Router();
  // Trailing-slash redirection; on by default here.
  Router& StrictSlash(bool on);

  // Adds a route with a path template such as "/reports/{id:[0-9a-f]+}"; a variable without a
  // pattern matches "[^/]+". Routes are tried in the order they were added.
  Route& Path(std::string_view tmpl);

  // The first error among the route templates, if any.
  Error Err() const;

  // Dispatches one request; the path variables are taken off the request when the handler is
  // done.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

  // A server handler that keeps this router's routes alive. It picks the route (or answers
  // itself) when called and returns the route handler's awaitable, so no coroutine of the
  // router's stands between the server and the handler; the path variables stay on the
  // request, which the server drops after the answer.
  http::Handler AsHandler() const;

 private:
  struct State;
  // Answers the request itself (a redirect or 404), returning a complete awaitable, or sets
  // the route's variables on the request and returns its handler's awaitable.
  static boost::asio::awaitable<void> route(const State& state, ResponseWriter& w, Request& r);
  static boost::asio::awaitable<void> dispatch(std::shared_ptr<State> state, ResponseWriter& w,
                                               Request& r);
  std::shared_ptr<State> state_;
};

}  // namespace merovane::http
