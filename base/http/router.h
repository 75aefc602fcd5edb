// The router: method + path trie with ":param" and "*rest" segments, and a middleware chain.
//
// A request runs through a chain of handlers: the router's middleware, then the route's own
// handlers. Each handler may call `Next()` to run the rest of the chain inside it (to measure or
// log around it); a handler that returns without calling `Next()` lets the chain go on, unless it
// called `Abort()`. A path that matches no route passes the middleware chain and is then answered
// 404 "404 page not found"; a path that differs from a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request.h"

namespace base::http {

// The writer that handlers and middleware see. Unlike the raw `ResponseWriter`, the status may
// change until the first byte is written; `WriteHeaderNow` commits it.
class RouteWriter : public ResponseWriter {
 public:
  virtual void WriteHeaderNow() = 0;
  // Whether the header has been committed (by a write or `WriteHeaderNow`).
  virtual bool Written() const = 0;
};

// Whether a route's handlers may block: wait on a database, another service, or the request body.
// The server runs requests for routes that never block on the I/O thread that read them, without
// handing them to a worker; the router's middleware must never block either.
enum class Blocking { kMay, kNever };

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

class RequestContext {
 public:
  RequestContext(RouteWriter& writer, Request& request) : writer_(&writer), request_(request) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  Request& request() { return request_; }
  RouteWriter& writer() { return *writer_; }
  // Replaces the writer for the rest of the chain (and after it, for the handlers that called
  // `Next`). The caller keeps `writer` alive until the chain has returned.
  void SetWriter(RouteWriter& writer) { writer_ = &writer; }

  // The request context; middleware may replace it (a span, a deadline).
  const Context& ctx() const { return request_.ctx; }
  void SetContext(Context ctx) { request_.ctx = std::move(ctx); }

  // The matched route pattern ("/api/v1/archive/:id/download"); empty when no route matched.
  const std::string& FullPath() const { return full_path_; }
  std::string Param(std::string_view name) const;

  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int status) {
    writer_->WriteHeader(status);
    writer_->WriteHeaderNow();
    Abort();
  }

  // A per-request key-value store shared by the chain.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  // Writes a complete plain-text or raw answer.
  void String(int status, std::string_view text);
  void Data(int status, std::string_view content_type, std::string_view bytes);

 private:
  friend class Router;
  static constexpr size_t kAborted = size_t(1) << 30;

  RouteWriter* writer_;
  Request& request_;
  const HandlersChain* handlers_ = nullptr;
  size_t index_ = static_cast<size_t>(-1);
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends middleware; it applies to routes registered afterwards and to unmatched paths.
  void Use(HandlersChain middleware);

  // Registers `handlers` (after the middleware) for `method` and `pattern`. Throws
  // std::invalid_argument on a malformed or conflicting pattern: a programming error.
  void Handle(const std::string& method, const std::string& pattern, HandlersChain handlers,
              Blocking blocking = Blocking::kMay);
  void GET(const std::string& pattern, HandlersChain handlers, Blocking blocking = Blocking::kMay) {
    Handle("GET", pattern, std::move(handlers), blocking);
  }
  void POST(const std::string& pattern, HandlersChain handlers,
            Blocking blocking = Blocking::kMay) {
    Handle("POST", pattern, std::move(handlers), blocking);
  }

  // Serves one request; this is the server's handler.
  void ServeHTTP(ResponseWriter& writer, Request& request);

  // Whether serving `request` never blocks: its route was registered with `Blocking::kNever`, or
  // no route matches it (the answer is a redirect or 404). The server's `serve_inline`.
  bool NeverBlocks(const Request& request) const;

 private:
  struct Node;
  struct Route {
    std::string pattern;
    HandlersChain handlers;
    Blocking blocking = Blocking::kMay;
  };
  const Route* find(const std::string& method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;

  HandlersChain middleware_;
  HandlersChain no_route_;  // the middleware, then the 404 answer
  std::map<std::string, std::unique_ptr<Node>> trees_;
};

// A route group: a path prefix for the routes registered through it.
class RouterGroup {
 public:
  RouterGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void GET(const std::string& path, HandlersChain handlers, Blocking blocking = Blocking::kMay) {
    router_.GET(prefix_ + path, std::move(handlers), blocking);
  }
  void POST(const std::string& path, HandlersChain handlers, Blocking blocking = Blocking::kMay) {
    router_.POST(prefix_ + path, std::move(handlers), blocking);
  }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace base::http
