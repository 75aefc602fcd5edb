// The service's router: the middleware chain and the route table.
#pragma once

#include <memory>

#include "base/http/router.h"

namespace api::http {

// The handlers the routes are served by.
struct Deps {};

std::shared_ptr<base::http::Router> NewRouter(const Deps& deps);

}  // namespace api::http
