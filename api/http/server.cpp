#include "api/http/server.h"

#include <fmt/format.h>

#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace api::http {
namespace {

base::http::ServerOptions Options(const config::HttpConfig& settings,
                                  std::shared_ptr<base::http::Router> router) {
  base::http::ServerOptions options;
  options.serve_inline = [router = std::move(router)](const base::http::Request& request) {
    return router->NeverBlocks(request);
  };
  options.host = settings.Host;
  options.port = static_cast<uint16_t>(settings.Port);
  options.read_timeout = std::chrono::seconds(settings.ReadTimeout);
  if (settings.MaxHeaderSize > 0) {
    options.max_header_bytes = static_cast<size_t>(settings.MaxHeaderSize) * 1048576;
  }
  return options;
}

}  // namespace

Server::Server(std::shared_ptr<base::http::Router> router, const config::HttpConfig& settings,
               std::shared_ptr<zeduve::tools::Logger> logger)
    : router_(std::move(router)),
      logger_(std::move(logger)),
      address_(fmt::format("{}:{}", settings.Host, settings.Port)),
      server_(
          [router = router_](base::http::ResponseWriter& writer, base::http::Request& request) {
            router->ServeHTTP(writer, request);
          },
          Options(settings, router_)) {}

base::Error Server::Start(const base::Context& ctx) {
  logger_->InfofWithCtx(ctx, "HTTP server listening on {}", address_);
  return base::Wrap(server_.ListenAndServe(ctx, on_listening_),
                    "HttpServer Start ListenAndServe failed");
}

std::shared_ptr<Server> NewServer(std::shared_ptr<base::http::Router> router) {
  return std::make_shared<Server>(std::move(router), config::Get().Http,
                                  zeduve::tools::logging::system_logger::GetSystemLogger());
}

}  // namespace api::http
