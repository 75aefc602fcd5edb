/*
 * Serves the API documentation from files compiled into the program. The handler maps the rest of
 * the request path to an embedded name, and the name's extension decides the content type.
 */
#include "docs/docs.h"

#include "docs/embedded_files.h"

namespace docs {
namespace {

// The match is case-sensitive: "logo.PNG" would be sent as plain bytes.
std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

std::string_view SwaggerDocument() { return EmbeddedFiles().at("doc.json"); }

base::http::HandlerFunc Handler() {
  return [](base::http::RequestContext& c) {
    std::string name = c.Param("any");
    // Only one leading slash is dropped: "/doc.json" finds "doc.json", while "//doc.json" looks up
    // "/doc.json".
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    // The bare prefix shows the page.
    if (name.empty()) name = "index.html";
    const auto& assets = EmbeddedFiles();
    auto it = assets.find(name);
    if (it == assets.end()) {
      c.String(404, "404 page not found");
      return;
    }
    c.Data(200, contentType(name), it->second);
  };
}

}  // namespace docs
