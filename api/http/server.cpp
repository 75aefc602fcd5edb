/*
 * Turns the HTTP configuration into options for the base server and ties that server to the one
 * router it owns. The conversions in serverOptions rely on the ranges that ValidateSettings
 * checks, so settings have to pass it before a Server is built from them. Start then hands the
 * caller's context and the listening callback to the base server and wraps what it returns.
 */
#include "api/http/server.h"

#include <fmt/format.h>

#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace api::http {
namespace {

constexpr int64_t kMiB = 1 << 20;
// The parser counts a header block in 32 bits.
constexpr int64_t kMaxHeaderMiB = 4095;
// 2^20 MiB is 2^40 bytes, so the product with kMiB stays far inside int64_t.
constexpr int64_t kMaxBodyMiB = int64_t{1} << 20;

base::http::ServerOptions serverOptions(const config::HttpConfig& settings,
                                        const base::http::Router& router) {
  base::http::ServerOptions options;
  // Captures the router by reference: it must outlive the server that receives these options.
  options.serve_inline = [&router](const base::http::Request& request) {
    return router.NeverBlocks(request);
  };
  options.host = settings.Host;
  // The cast keeps the low 16 bits, so an unchecked 65536 would become port 0.
  options.port = static_cast<uint16_t>(settings.Port);
  options.read_timeout = std::chrono::seconds(settings.ReadTimeout);
  // Zero leaves the default of ServerOptions in place, here and for the body size.
  if (settings.MaxHeaderSize > 0) {
    options.max_header_bytes = static_cast<size_t>(settings.MaxHeaderSize * kMiB);
  }
  if (settings.MaxBodySize > 0) {
    options.max_body_bytes = static_cast<uint64_t>(settings.MaxBodySize * kMiB);
  }
  return options;
}

}  // namespace

base::Error ValidateSettings(const config::HttpConfig& settings) {
  if (settings.Port > 65535) {
    return base::Errorf("http.port {} is not a TCP port: set 0 to 65535", settings.Port);
  }
  // 4095 MiB is 4,293,918,720 bytes, just below 2^32; 4096 MiB would be exactly 2^32 and no longer
  // fit.
  if (settings.MaxHeaderSize < 0 || settings.MaxHeaderSize > kMaxHeaderMiB) {
    return base::Errorf("http.max_header_size {} is out of range: set 0 (1 MiB) to {} (MiB)",
                        settings.MaxHeaderSize, kMaxHeaderMiB);
  }
  if (settings.MaxBodySize < 0 || settings.MaxBodySize > kMaxBodyMiB) {
    return base::Errorf("http.max_body_size {} is out of range: set 0 (64 MiB) to {} (MiB)",
                        settings.MaxBodySize, kMaxBodyMiB);
  }
  if (settings.ReadTimeout < 0) {
    return base::Errorf("http.read_timeout {} is negative: set 0 (none) or a number of seconds",
                        settings.ReadTimeout);
  }
  return {};
}

// Members are initialised in the order of their declaration, so `router_` is already set when the
// handler and the options dereference it. `address_` shows the configured port, even when that is
// 0.
Server::Server(std::unique_ptr<base::http::Router> router, const config::HttpConfig& settings,
               std::shared_ptr<zeduve::tools::Logger> logger)
    : router_(std::move(router)),
      logger_(std::move(logger)),
      address_(fmt::format("{}:{}", settings.Host, settings.Port)),
      server_(
          [&router = *router_](base::http::ResponseWriter& writer, base::http::Request& request) {
            router.ServeHTTP(writer, request);
          },
          serverOptions(settings, *router_)) {}

base::Error Server::Start(const base::Context& ctx) {
  // Logged before the listen is tried, so the line also appears when listening fails.
  logger_->InfofWithCtx(ctx, "HTTP server listening on {}", address_);
  return base::Wrap(server_.ListenAndServe(ctx, on_listening_),
                    "HttpServer Start ListenAndServe failed");
}

std::unique_ptr<Server> NewServer(std::unique_ptr<base::http::Router> router) {
  return std::make_unique<Server>(std::move(router), config::Get().Http,
                                  zeduve::tools::logging::system_logger::GetSystemLogger());
}

}  // namespace api::http
