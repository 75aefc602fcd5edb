/*
 * Wraps the rest of a request's handler chain in a server span. The caller's trace headers are
 * extracted on top of the context already in place, the span's context replaces it while `Next`
 * runs, and the saved one is put back afterwards.
 */
#include "base/http/tracing.h"

#include <fmt/format.h>

#include "base/trace/trace.h"

namespace base::http {

HandlerFunc TracingMiddleware(std::string server_name) {
  return [server_name = std::move(server_name)](RequestContext& c) {
    const Context saved = c.ctx();
    Request& request = c.request();
    Context parent =
        trace::Extract(saved, [&request](std::string_view name) -> std::optional<std::string> {
          auto it = request.headers.find(boost::beast::string_view(name.data(), name.size()));
          if (it == request.headers.end()) return std::nullopt;
          return std::string(it->value());
        });
    const std::string& route = c.FullPath();
    std::string name =
        route.empty() ? fmt::format("HTTP {} route not found", request.method) : route;
    auto [span_ctx, span] =
        trace::GetTracer("http-server").Start(parent, std::move(name), trace::SpanKind::kServer);
    span->SetAttribute("http.method", request.method);
    span->SetAttribute("server.name", server_name);
    if (!route.empty()) span->SetAttribute("http.route", route);
    c.SetContext(span_ctx);
    c.Next();
    // The status is read between `Next` and `End`: the chain has to run first, and the attribute
    // belongs to a span still open.
    span->SetAttribute("http.status_code", std::to_string(c.writer().Status()));
    span->End();
    c.SetContext(saved);
  };
}

}  // namespace base::http
