// The export API: file export of rows and archives. It needs the use case's export capability;
// without it (as with the YDB connector) every route answers 501 with an empty body, before the
// request body is read.
#pragma once

#include <memory>

#include "base/http/router.h"
#include "internal/plugin-use-case/capabilities.h"
#include "internal/tools/rest-service/rest_service.h"

namespace api::http::export_api {

class Handler {
 public:
  // Borrows `rest_service` and `use_case`, which must outlive the handler.
  Handler(internal::tools::rest_service::Service& rest_service,
          internal::plugin_use_case::Interface& use_case)
      : rest_service_(rest_service), use_case_(use_case) {}

  void Export(base::http::RequestContext& c);
  void CreateArchive(base::http::RequestContext& c);
  void ExportToArchive(base::http::RequestContext& c);
  void DownloadArchive(base::http::RequestContext& c);

 private:
  using Operation =
      base::Result<boost::json::value> (internal::plugin_use_case::ExporterInterface::*)(
          const base::Context&, const internal::plugin_use_case::ExportCall&);
  void serve(base::http::RequestContext& c, Operation operation);

  internal::tools::rest_service::Service& rest_service_;
  internal::plugin_use_case::Interface& use_case_;
};

// Borrows `rest_service` and `use_case`, which must outlive the handler; aborts with "is nil!" when
// one is absent.
std::unique_ptr<Handler> NewHandler(internal::tools::rest_service::Service* rest_service,
                                    internal::plugin_use_case::Interface* use_case);

}  // namespace api::http::export_api
