#include "http/mux.h"

#include "http/path.h"

namespace merovane::http {

void ServeMux::Handle(std::string pattern, Handler h) {
  entries_.emplace_back(std::move(pattern), std::move(h));
}

boost::asio::awaitable<void> ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.Target == "*") {
    if (r.Version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return Answered();
  }
  if (r.Method != "CONNECT" && !IsCleanPath(r.Path)) {
    std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      std::string location = EscapePath(clean);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      Redirect(w, r, location, 301);
      return Answered();
    }
  }
  // The mux lives as long as the server, so the handlers it holds outlive every request.
  // The longest pattern that matches: a pattern ending in "/" covers every path below it.
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : entries_) {
    bool match = !pattern.empty() && pattern.back() == '/' ? r.Path.compare(0, pattern.size(), pattern) == 0
                                       : r.Path == pattern;
    if (match && (best == nullptr || pattern.size() > bestLen)) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (best == nullptr) {
    NotFound(w);
    return Answered();
  }
  return (*best)(w, r);
}

}  // namespace merovane::http
