/*
 * Matches a request's method and path against a trie of registered patterns and runs the handler
 * chain of the match. Registration puts the middleware added so far in front of the route's
 * handlers, so a match yields one ready chain. Serving tries a match, then a redirect to the path
 * with its trailing slash added or removed, then the 404 chain. Chains write through a wrapper
 * that holds the status back until it is committed; redirects go straight to the server's writer.
 */
#include "base/http/router.h"

#include <functional>
#include <optional>
#include <stdexcept>

namespace base::http {
namespace {

// Drops one leading slash and cuts at each remaining one, keeping empty segments: "/a/b/" gives
// "a", "b", "" and "/" gives a single "". That is what tells "/a" from "/a/" in the trie. The
// views point into `path`, whose text must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Gives handlers the commit-on-first-byte status semantics over the server's writer.
class StatusWriter final : public RouteWriter {
 public:
  StatusWriter(ResponseWriter& inner, int status) : inner_(inner), status_(status) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only remembers the status, so the last positive value before the commit wins; later calls
    // are ignored because the inner writer already has it.
    if (status > 0 && !written_) status_ = status;
  }
  void WriteHeaderNow() override {
    if (written_) return;
    written_ = true;
    inner_.WriteHeader(status_);
  }
  Error Write(std::string_view data) override {
    WriteHeaderNow();
    return inner_.Write(data);
  }
  Error Flush() override {
    WriteHeaderNow();
    return inner_.Flush();
  }
  int Status() const override { return status_; }
  bool HeaderWritten() const override { return written_; }
  bool Written() const override { return written_; }
  uint64_t Size() const override { return inner_.Size(); }

 private:
  ResponseWriter& inner_;
  int status_;
  bool written_ = false;
};

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> param;  // ":name"
  std::string param_name;
  std::optional<Route> catch_all;  // "*name" ends the pattern here
  std::string catch_all_name;
  std::optional<Route> route;
};

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void RequestContext::Next() {
  if (handlers_ == nullptr) return;
  // `index_` starts at the largest size_t, so the first increment wraps to 0. Nested calls share
  // it: when handler 0 of three calls `Next`, handlers 1 and 2 run inside, `index_` ends at 3, and
  // the outer loop steps to 4 and stops. `Abort` ends the enclosing loops the same way.
  for (++index_; index_ < handlers_->size(); ++index_) (*handlers_)[index_](*this);
}

void RequestContext::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void RequestContext::Data(int status, std::string_view content_type, std::string_view bytes) {
  writer_->WriteHeader(status);
  // Set before the commit below, since header changes after that have no effect.
  writer_->Header().set(boost::beast::http::field::content_type, content_type);
  writer_->WriteHeaderNow();
  (void)writer_->Write(bytes);  // a client that went away is seen by the caller's context
}

namespace {

// The answer to a path without a route, unless the middleware answered or chose another status.
void answerNotFound(RequestContext& c) {
  // Middleware that only set a status, say 401, has not written yet; the second test leaves its
  // choice alone. The first makes a repeated call do nothing, which `ServeHTTP` relies on.
  if (c.writer().Written() || c.writer().Status() != 404) return;
  c.writer().Header().set(boost::beast::http::field::content_type, "text/plain");
  (void)c.writer().Write("404 page not found");
}

}  // namespace

Router::Router() : no_route_{answerNotFound} {}
// Defined here because destroying the trie needs the complete `Node`, which the header only
// declares.
Router::~Router() = default;

void Router::Use(HandlersChain middleware) {
  for (auto& handler : middleware) middleware_.push_back(std::move(handler));
  // The 404 answer ends the unmatched paths' chain, inside the middleware, so that what the
  // middleware records of a response (the request log's body, the metrics' size) includes it.
  no_route_ = middleware_;
  no_route_.push_back(answerNotFound);
}

void Router::Handle(const std::string& method, const std::string& pattern, HandlersChain handlers,
                    Blocking blocking) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + pattern);
  }
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  // Copied now, so middleware added by a later `Use` does not reach this route.
  HandlersChain chain = middleware_;
  for (auto& handler : handlers) chain.push_back(std::move(handler));
  const auto segments = splitPath(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (!segment.empty() && segment.front() == '*') {
      if (i + 1 != segments.size()) {
        throw std::invalid_argument("catch-all must end the pattern: " + pattern);
      }
      if (node->catch_all) throw std::invalid_argument("conflicting route: " + pattern);
      node->catch_all_name = std::string(segment.substr(1));
      node->catch_all = Route{pattern, std::move(chain), blocking};
      return;
    }
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      // Patterns with a parameter at this position share one child, and so one name: after
      // "/a/:id", "/a/:other/x" is refused.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::invalid_argument("conflicting parameter name in " + pattern);
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->children[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->route) throw std::invalid_argument("duplicate route: " + method + " " + pattern);
  node->route = Route{pattern, std::move(chain), blocking};
}

const Router::Route* Router::find(const std::string& method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || path.empty() || path.front() != '/') return nullptr;
  const auto segments = splitPath(path);

  // Depth-first: static segments before parameters before a catch-all.
  std::function<const Route*(const Node*, size_t)> match = [&](const Node* node,
                                                               size_t i) -> const Route* {
    if (i == segments.size()) return node->route ? &*node->route : nullptr;
    if (auto child = node->children.find(segments[i]); child != node->children.end()) {
      if (const Route* route = match(child->second.get(), i + 1)) return route;
    }
    if (node->param && !segments[i].empty()) {
      params->emplace_back(node->param_name, std::string(segments[i]));
      if (const Route* route = match(node->param.get(), i + 1)) return route;
      // The branch failed deeper down; its value is removed so that `params` holds just the
      // captures of the route finally returned.
      params->pop_back();
    }
    if (node->catch_all) {
      std::string rest;
      for (size_t j = i; j < segments.size(); ++j) rest.append("/").append(segments[j]);
      params->emplace_back(node->catch_all_name, std::move(rest));
      return &*node->catch_all;
    }
    return nullptr;
  };
  return match(tree->second.get(), 0);
}

bool Router::NeverBlocks(const Request& request) const {
  std::vector<std::pair<std::string, std::string>> params;
  // The same lookup as in `ServeHTTP`, so both agree on the route; the captured parameters are
  // thrown away.
  const Route* route = find(request.method, request.path, &params);
  return route == nullptr || route->blocking == Blocking::kNever;
}

void Router::ServeHTTP(ResponseWriter& raw_writer, Request& request) {
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* route = find(request.method, request.path, &params)) {
    StatusWriter writer(raw_writer, 200);
    RequestContext c(writer, request);
    c.handlers_ = &route->handlers;
    c.full_path_ = route->pattern;
    c.params_ = std::move(params);
    c.Next();
    // Commits the status when the handlers wrote no body, as after a bare `WriteHeader(202)`.
    c.writer().WriteHeaderNow();
    return;
  }

  if (request.path != "/" && request.method != "CONNECT") {
    std::string other = request.path.back() == '/' ? request.path.substr(0, request.path.size() - 1)
                                                   : request.path + "/";
    std::vector<std::pair<std::string, std::string>> ignored;
    if (find(request.method, other, &ignored)) {
      const int status = request.method == "GET" ? 301 : 307;
      std::string location = other;
      if (!request.query.empty()) location += "?" + request.query;
      raw_writer.Header().set(boost::beast::http::field::location, location);
      if (request.method == "GET" || request.method == "HEAD") {
        raw_writer.Header().set(boost::beast::http::field::content_type,
                                "text/html; charset=utf-8");
        raw_writer.WriteHeader(status);
        const char* text = status == 301 ? "Moved Permanently" : "Temporary Redirect";
        (void)raw_writer.Write("<a href=\"" + location + "\">" + text + "</a>.\n\n");
      } else {
        raw_writer.WriteHeader(status);
      }
      return;
    }
  }

  // No route: the middleware still runs (it logs, measures and traces the 404).
  StatusWriter writer(raw_writer, 404);
  RequestContext c(writer, request);
  c.handlers_ = &no_route_;
  c.Next();
  // A middleware that stopped the chain early gets the same answer.
  answerNotFound(c);
  c.writer().WriteHeaderNow();
}

}  // namespace base::http
