#pragma once
// The route table of the service.

#include "http/router.h"

namespace merovane {

// The seven routes, in this order, with strict slash on:
//   GET  /assets/{file:.+}                     handleGetAsset
//   GET  /                                     handleReportList
//   POST /reports            action=insert     handleReportSave
//   POST /reports/{id:[0-9a-f]+} action=update handleReportSave
//   GET  /reports                              handleReportEdit
//   GET  /reports/{id:[0-9a-f]+} action=edit   handleReportEdit
//   GET  /reports/{id:[0-9a-f]+}               handleReportShow
http::Router createRoutes();

}  // namespace merovane
