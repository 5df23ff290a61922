#pragma once
// The route table of the service.

#include "http/router.h"
#include "merovane/service.h"

namespace merovane {

// The seven routes, in this order, with strict slash on:
//   GET  /assets/{file:.+}                     handleGetAsset
//   GET  /                                     handleReportList
//   POST /reports            action=insert     handleReportSaveInsert
//   POST /reports/{id:[0-9a-f]+} action=update handleReportSaveUpdate
//   GET  /reports                              handleReportEdit
//   GET  /reports/{id:[0-9a-f]+} action=edit   handleReportEdit
//   GET  /reports/{id:[0-9a-f]+}               handleReportShow
// Each handler is bound to svc, which must outlive the router, and sits behind refuseCrossSite
// (cross_site.h): a POST from another site is answered with 403 and never reaches it.
http::Router createRoutes(Service& svc);

}  // namespace merovane
