#include "merovane/routes.h"

#include "merovane/handler.h"
#include "rest/handle_wrappers.h"

namespace merovane {

http::Router createRoutes() {
  using rest::Wrap;
  http::Router router;
  router.StrictSlash(true);
  router.Path("/assets/{file:.+}").Methods({"GET"}).Handle(Wrap(handleGetAsset));
  router.Path("/").Methods({"GET"}).Handle(Wrap(handleReportList));
  router.Path("/reports").Queries("action", "insert").Methods({"POST"}).Handle(
      Wrap(handleReportSave));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "update").Methods({"POST"}).Handle(
      Wrap(handleReportSave));
  router.Path("/reports").Methods({"GET"}).Handle(Wrap(handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Queries("action", "edit").Methods({"GET"}).Handle(
      Wrap(handleReportEdit));
  router.Path("/reports/{id:[0-9a-f]+}").Methods({"GET"}).Handle(Wrap(handleReportShow));
  return router;
}

}  // namespace merovane
