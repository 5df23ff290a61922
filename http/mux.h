#pragma once
// The default handler table that every request passes first: the target "*" is answered 400,
// an unclean path (for every method but CONNECT) 301 to its clean form, and the rest goes to
// the handler mounted at the longest matching pattern ("/" receives every path).

#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace merovane::http {

class ServeMux {
 public:
  // A pattern ending in "/" matches every path below it; any other pattern only itself.
  void Handle(std::string pattern, Handler h);

  // Answers the request itself, or hands it to the matching handler and returns that
  // handler's awaitable: no coroutine of its own stands between the server and the handler.
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> entries_;
};

}  // namespace merovane::http
