// The component container: builds each component the first time it is asked for, from the
// configuration record and the components it needs, and hands the same instance to every later
// consumer. Used by the main thread before the tasks start, then only by the registration task.
#pragma once

#include <memory>

#include "api/http/server.h"

namespace internal::di {

class Container {
 public:
  // The HTTP server with the whole request-serving graph behind it.
  std::shared_ptr<api::http::Server> HttpServer();

 private:
  std::shared_ptr<api::http::Server> http_server_;
};

std::unique_ptr<Container> MakeInjector();

}  // namespace internal::di
