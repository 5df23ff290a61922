/*
 * Compiles each route's path template into an anchored RE2 expression as soon as Path adds the
 * route, and keeps any template error on the route instead of throwing. For each request, route()
 * first redirects a path that is not clean. It then walks the routes in the order they were added,
 * testing method, path, slash rule and query values, and reads variables out of the first route
 * that matches. Serve and AsHandler both go through dispatch, which clears the request's Vars once
 * the handler ends, even when it throws.
 */
#include "http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <exception>

#include "http/form.h"
#include "http/path.h"

namespace merovane::http {

struct Route::Compiled {
  std::unique_ptr<RE2> re;
  // The default group index 0 is the whole match, so a variable whose named group is not found
  // reads the entire path.
  std::vector<int> groups;  // submatch index of each variable, in the order of vars_
};

// Held through a shared_ptr so that handlers from AsHandler and running dispatch frames keep the
// routes alive after the Router itself is gone.
struct Router::State {
  // Routes live in a list of stable addresses: Path() hands out references to them.
  std::vector<std::unique_ptr<Route>> routes;
  bool strictSlash = true;
};

namespace {

// Splits a template into literal text and "{name:pattern}" variables and builds the anchored
// expression. kInvalidArgument for unbalanced braces or an empty name.
Error compileTemplate(std::string_view tmpl, std::string& expr,
                      std::vector<std::string>& names) {
  // The trailing slash is cut off before splitting and comes back below as an optional "/?". For
  // example, "/r/{id}/" becomes "^", then the quoted "/r/", then "(?P<v0>[^/]+)/?$".
  std::string_view body = tmpl;
  const bool slash = !tmpl.empty() && tmpl.back() == '/';
  if (slash) body.remove_suffix(1);
  expr = "^";
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t open = body.find('{', i);
    std::size_t close = body.find('}', i);
    // A '}' that comes before the next '{' closes nothing.
    if (close != std::string_view::npos && (open == std::string_view::npos || close < open)) {
      return Error::InvalidArgument("mux: unbalanced braces in \"" + std::string(tmpl) + "\"");
    }
    if (open == std::string_view::npos) {
      expr += RE2::QuoteMeta(std::string(body.substr(i)));
      break;
    }
    expr += RE2::QuoteMeta(std::string(body.substr(i, open - i)));
    // Braces are counted, so a pattern may nest its own braces, as in "{n:[0-9]{2}}", and the
    // variable ends at the matching '}'.
    int depth = 0;
    std::size_t end = open;
    for (; end < body.size(); ++end) {
      if (body[end] == '{') ++depth;
      if (body[end] == '}' && --depth == 0) break;
    }
    if (end >= body.size()) {
      return Error::InvalidArgument("mux: unbalanced braces in \"" + std::string(tmpl) + "\"");
    }
    std::string_view inner = body.substr(open + 1, end - open - 1);
    std::size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    // Only the first colon splits name from pattern, so the pattern may hold colons. With no
    // colon, the whole inner text is the name.
    std::string pattern = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    if (name.empty() || pattern.empty()) {
      return Error::InvalidArgument("mux: missing name or pattern in \"" + std::string(tmpl) + "\"");
    }
    // Groups are named v0, v1, … by position, so a user's name need not be a valid RE2 group name,
    // and two variables with the same name do not clash in the expression.
    expr += "(?P<v" + std::to_string(names.size()) + ">" + pattern + ")";
    names.push_back(std::move(name));
    i = end + 1;
  }
  // One trailing slash is optional; the dispatcher decides what a difference means.
  expr += "/?";
  expr += "$";
  return {};
}

}  // namespace

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Queries(std::string key, std::string value) {
  queries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Route& Route::Handle(Handler h) {
  handler_ = std::move(h);
  return *this;
}

Router::Router() : state_(std::make_shared<State>()) {}

Router& Router::StrictSlash(bool on) {
  state_->strictSlash = on;
  return *this;
}

// The route is stored even when its template fails; err_ is set and re_ stays null, so the
// dispatch loop skips it. Latin-1 makes RE2 match the path byte by byte, and logging is off
// because the failure is reported through err_.
Route& Router::Path(std::string_view tmpl) {
  auto route = std::make_unique<Route>();
  route->template_ = std::string(tmpl);
  route->templateSlash_ = !tmpl.empty() && tmpl.back() == '/';
  std::string expr;
  route->err_ = compileTemplate(tmpl, expr, route->vars_);
  if (route->err_.ok()) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    auto compiled = std::make_shared<Route::Compiled>();
    compiled->re = std::make_unique<RE2>(expr, options);
    if (!compiled->re->ok()) {
      route->err_ = Error::InvalidArgument("mux: bad pattern in \"" + std::string(tmpl) +
                                           "\": " + compiled->re->error());
    } else {
      const auto& named = compiled->re->NamedCapturingGroups();
      for (std::size_t v = 0; v < route->vars_.size(); ++v) {
        auto it = named.find("v" + std::to_string(v));
        compiled->groups.push_back(it == named.end() ? 0 : it->second);
      }
      route->re_ = std::move(compiled);
    }
  }
  // Each route lives in its own unique_ptr, so the returned reference stays valid as later routes
  // grow the vector.
  state_->routes.push_back(std::move(route));
  return *state_->routes.back();
}

// Reports the first failing route in the order routes were added.
Error Router::Err() const {
  for (const auto& route : state_->routes) {
    if (!route->err_.ok()) return route->err_;
  }
  return {};
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  return dispatch(state_, w, r);
}

boost::asio::awaitable<void> Router::route(const State& state, ResponseWriter& w, Request& r) {
  if (!IsCleanPath(r.Path)) {
    std::string clean = CleanPath(r.Path);
    // The redirect happens only when cleaning changes the path. The target is escaped again and
    // the raw query is kept.
    if (clean != r.Path) {
      std::string location = EscapePath(clean);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return Answered();
    }
  }

  const bool pathSlash = !r.Path.empty() && r.Path.back() == '/';
  const Route* matched = nullptr;
  std::map<std::string, std::string> vars;
  ParsedQuery query;
  bool queryParsed = false;
  // The submatches of the route that matched: on the stack for the usual few variables.
  std::array<re2::StringPiece, 8> fewSubs;
  std::vector<re2::StringPiece> manySubs;
  // A route matches when its method, its path and its query all do. The checks that cost
  // least go first, and the path is matched without its variables (which the automaton alone
  // decides); only the route that matched has its variables read out.
  for (const auto& routePtr : state.routes) {
    const Route& route = *routePtr;
    if (!route.re_) continue;
    if (!route.methods_.empty() &&
        std::find(route.methods_.begin(), route.methods_.end(), r.Method) == route.methods_.end()) {
      continue;
    }
    const RE2& re = *route.re_->re;
    // This first match asks for no submatches, which is cheaper and only tells whether the path
    // fits.
    if (!re.Match(r.Path, 0, r.Path.size(), RE2::ANCHOR_BOTH, nullptr, 0)) continue;
    // With strictSlash off, a slash difference means no match. With it on, the route still matches
    // and the difference becomes a redirect below.
    if (!state.strictSlash && pathSlash != route.templateSlash_) continue;
    bool ok = true;
    if (!route.queries_.empty()) {
      // The query is parsed at most once per request, and only when a route that got this far has
      // query matchers.
      if (!queryParsed) {
        query = ParseQuery(r.RawQuery);
        queryParsed = true;
      }
      for (const auto& [key, value] : route.queries_) {
        auto it = query.values.find(key);
        // A missing key, or a key with no values, fails just like a first value that differs.
        if (it == query.values.end() || it->second.empty() || it->second.front() != value) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) continue;
    matched = &route;
    if (!route.vars_.empty()) {
      // The count includes group 0. The match is run again only for the winning route, this time
      // with submatch slots.
      const int n = re.NumberOfCapturingGroups() + 1;
      if (static_cast<std::size_t>(n) > fewSubs.size()) manySubs.resize(static_cast<std::size_t>(n));
      re2::StringPiece* sub = static_cast<std::size_t>(n) > fewSubs.size() ? manySubs.data() : fewSubs.data();
      re.Match(r.Path, 0, r.Path.size(), RE2::ANCHOR_BOTH, sub, n);
      for (std::size_t v = 0; v < route.vars_.size(); ++v) {
        const auto& piece = sub[static_cast<std::size_t>(route.re_->groups[v])];
        // An optional group that matched nothing has null data and is stored as an empty string.
        vars[route.vars_[v]] = std::string(piece.data() ? piece.data() : "", piece.size());
      }
    }
    break;
  }

  // Covers a wrong method too: there is no 405, only 404.
  if (matched == nullptr) {
    NotFound(w);
    return Answered();
  }

  if (state.strictSlash) {
    // For example, path "/a/" against template "/a" redirects to "/a", and path "/a" against "/a/"
    // redirects to "/a/", keeping the query in both cases.
    if (pathSlash != matched->templateSlash_) {
      std::string path = r.Path;
      if (pathSlash) {
        path.pop_back();
      } else {
        path += '/';
      }
      std::string location = EscapePath(path);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      Redirect(w, r, location, 301);
      return Answered();
    }
  }

  if (!matched->handler_) {
    NotFound(w);
    return Answered();
  }
  // Vars are set only on the handler path, so redirects and 404 answers leave the request's Vars
  // untouched.
  r.Vars = std::move(vars);
  return matched->handler_(w, r);
}

// Takes the state by value so that the coroutine frame keeps the routes alive on its own.
boost::asio::awaitable<void> Router::dispatch(std::shared_ptr<State> state, ResponseWriter& w,
                                              Request& r) {
  // The exception is held so that Vars are cleared on both outcomes before it is rethrown to the
  // caller.
  std::exception_ptr failure;
  try {
    co_await route(*state, w, r);
  } catch (...) {
    failure = std::current_exception();
  }
  r.Vars.clear();
  if (failure) std::rethrow_exception(failure);
}

http::Handler Router::AsHandler() const {
  // The closure owns a copy of the shared state, so the returned handler outlives this Router.
  auto state = state_;
  return [state](ResponseWriter& w, Request& r) { return dispatch(state, w, r); };
}

}  // namespace merovane::http
