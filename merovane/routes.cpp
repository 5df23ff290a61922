#include "merovane/routes.h"

#include "merovane/cross_site.h"
#include "merovane/handler.h"
#include "rest/context.h"

namespace merovane {

namespace asio = boost::asio;

namespace {

using ServiceHandler = asio::awaitable<void> (*)(Service&, rest::Context);

// Every route's handler sits behind the cross-site guard, so that no page of another site can
// post a form that changes the store, whichever route a later change adds. The handler is
// called straight from the guard: its coroutine is the only one that a request starts.
http::Handler guarded(Service& svc, ServiceHandler h) {
  return refuseCrossSite(
      [&svc, h](http::ResponseWriter& w, http::Request& r) { return h(svc, rest::Context{w, r}); },
      svc.pages.tplError);
}

}  // namespace

http::Router createRoutes(Service& svc) {
  http::Router router;
  router.StrictSlash(true);
  router.Path("/assets/{file:.+}").Methods({"GET"}).Handle(guarded(svc, handleGetAsset));
  router.Path("/").Methods({"GET"}).Handle(guarded(svc, handleReportList));
  router.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(
      guarded(svc, handleReportSaveInsert));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "update").Methods({"POST"}).Handle(
      guarded(svc, handleReportSaveUpdate));
  router.Path("/reports").Methods({"GET"}).Handle(guarded(svc, handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "edit").Methods({"GET"}).Handle(
      guarded(svc, handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(guarded(svc, handleReportShow));
  return router;
}

}  // namespace merovane
