#include "internal/di/injector.h"

#include "api/http/router.h"

namespace internal::di {

std::shared_ptr<api::http::Server> Container::HttpServer() {
  if (!http_server_) http_server_ = api::http::NewServer(api::http::NewRouter(api::http::Deps{}));
  return http_server_;
}

std::unique_ptr<Container> MakeInjector() { return std::make_unique<Container>(); }

}  // namespace internal::di
