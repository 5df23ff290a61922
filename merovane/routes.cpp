#include "merovane/routes.h"

#include "merovane/cross_site.h"
#include "merovane/handler.h"
#include "rest/handle_wrappers.h"

namespace merovane {

namespace {

// Every route's handler sits behind the cross-site guard, so that no page of another site can
// post a form that changes the store, whichever route a later change adds.
http::Handler guarded(rest::HTTPHandler h) { return refuseCrossSite(rest::Wrap(std::move(h))); }

}  // namespace

http::Router createRoutes() {
  http::Router router;
  router.StrictSlash(true);
  router.Path("/assets/{file:.+}").Methods({"GET"}).Handle(guarded(handleGetAsset));
  router.Path("/").Methods({"GET"}).Handle(guarded(handleReportList));
  router.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(
      guarded(handleReportSave));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "update").Methods({"POST"}).Handle(
      guarded(handleReportSave));
  router.Path("/reports").Methods({"GET"}).Handle(guarded(handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "edit").Methods({"GET"}).Handle(
      guarded(handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(guarded(handleReportShow));
  return router;
}

}  // namespace merovane
