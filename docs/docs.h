// The API's Swagger 2.0 document (instance "swagger") and the documentation page serving it:
// /swagger/index.html, /swagger/doc.json and the page's assets under the same prefix. The assets
// come from the pinned swagger-ui-dist package, installed at build time and compiled into the
// program, which therefore needs nothing at run time.
#pragma once

#include <string_view>

#include "base/http/router.h"

namespace docs {

inline constexpr std::string_view kInstanceName = "swagger";

// The document as JSON text.
std::string_view SwaggerDocument();

// The handler of GET /swagger/*any: the page, the document or an asset; 404 otherwise.
base::http::HandlerFunc Handler();

}  // namespace docs
