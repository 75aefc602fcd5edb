// Request tracing middleware: continues the caller's trace (W3C headers) or the trace of the
// server's base context, starts a server span named after the matched route and puts it into the
// request context for the rest of the chain.
#pragma once

#include <string>

#include "base/http/router.h"

namespace base::http {

// `server_name` names the serving service in the span's attributes.
HandlerFunc TracingMiddleware(std::string server_name);

}  // namespace base::http
