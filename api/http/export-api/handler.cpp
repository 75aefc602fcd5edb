/*
 * Answers the export routes through one shared path: each public method passes a pointer to its
 * exporter method to `serve`, which looks up the capability, gathers path parameters and the JSON
 * body into one call, and writes the result as JSON. A failed step answers with an error and
 * returns, so the exporter runs only on a body that was read and parsed.
 */
#include "api/http/export-api/handler.h"

#include "base/dependencies.h"

namespace api::http::export_api {

namespace puc = internal::plugin_use_case;

std::unique_ptr<Handler> NewHandler(internal::tools::rest_service::Service* rest_service,
                                    puc::Interface* use_case) {
  base::RequireDependencies("export_api NewHandler", {{"rest service", rest_service != nullptr},
                                                      {"use case", use_case != nullptr}});
  return std::make_unique<Handler>(*rest_service, *use_case);
}

void Handler::serve(base::http::RequestContext& c, Operation operation) {
  auto* exporter = puc::As<puc::ExporterInterface>(use_case_);
  if (exporter == nullptr) {
    c.AbortWithStatus(501);
    return;
  }
  puc::ExportCall call;
  // Routes differ in the parameters they carry, and only a non-empty value enters the map:
  // "/archive/7/download" gives `id` = "7" and no `page_name` entry.
  for (const char* name : {"id", "page_name"}) {
    if (std::string value = c.Param(name); !value.empty()) call.params[name] = std::move(value);
  }
  const auto& body = c.request().Body();
  // A body that could not be read becomes a failed parse, so both cases share the error branch
  // below.
  auto parsed = body ? internal::tools::rest_service::json::Parse(*body) : base::Fail(body.error());
  if (!parsed) {
    rest_service_.ResponseError(
        c, base::Wrap(parsed.error(), "rest_service service Bind ShouldBindWith failed"));
    return;
  }
  call.body = std::move(*parsed);
  auto result = (exporter->*operation)(c.ctx(), call);
  if (!result) {
    rest_service_.ResponseError(c, result.error());
    return;
  }
  c.Data(200, "application/json; charset=utf-8",
         internal::tools::rest_service::json::Marshal(*result));
}

void Handler::Export(base::http::RequestContext& c) { serve(c, &puc::ExporterInterface::Export); }
void Handler::CreateArchive(base::http::RequestContext& c) {
  serve(c, &puc::ExporterInterface::CreateArchive);
}
void Handler::ExportToArchive(base::http::RequestContext& c) {
  serve(c, &puc::ExporterInterface::ExportToArchive);
}
void Handler::DownloadArchive(base::http::RequestContext& c) {
  serve(c, &puc::ExporterInterface::DownloadArchive);
}

}  // namespace api::http::export_api
