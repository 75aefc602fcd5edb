// The one outbound HTTP client through which the service calls the platform's other services
// (discovery, file storage).
//
// A request passes a chain of transports: the tracing layer (a client span per request, its trace
// context written into the headers), then the logging layer (one record per answered request),
// then libcurl with pooled keep-alive connections. Requests are bounded by their context only:
// there is no overall time limit, and ending the context aborts the transfer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/remote/io.h"

namespace zeduve::tools::remote {

using Logger = zeduve::tools::Logger;
using DefaultLogger = zeduve::tools::DefaultLogger;

// Header lines in order; names compare case-insensitively.
class Header {
 public:
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

struct Request {
  base::Context ctx;
  std::string method = "GET";
  std::string url;
  Header header;
  // The whole body, or none. A request without either body is sent without one.
  std::optional<std::string> body;
  // A one-pass body sent as it is read (chunked); takes precedence over `body`. It cannot be sent
  // again, so such a request is never repeated.
  std::shared_ptr<Reader> body_stream;
  // The caller reads the answer's body itself (downloads): no layer reads or buffers it.
  bool stream_response = false;
};

// An answer's body: read it, then close it (destruction closes too). Closing before the end drops
// the connection instead of returning it to the pool.
class Body : public Reader {
 public:
  virtual void Close() = 0;
};

// Serves a body from memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : reader_(std::move(data)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    return reader_.Read(buffer, size);
  }
  void Close() override {}

 private:
  StringReader reader_;
};

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Response {
  int StatusCode = 0;
  std::string Status;  // code and reason: "200 OK"
  Header header;
  int64_t content_length = -1;  // as announced; -1 when not announced
  std::unique_ptr<Body> body;   // never null in a successful round trip
};
// NOLINTEND(readability-identifier-naming)

// One step of the chain: sends a request and returns the answer once its headers arrived. HTTP
// error statuses are answers, not errors. Implementations are thread-safe.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(Request& request) = 0;
};

// A plain function used as a transport.
class RoundTripper final : public Transport {
 public:
  using Func = std::function<base::Result<Response>(Request&)>;
  explicit RoundTripper(Func func) : func_(std::move(func)) {}
  base::Result<Response> RoundTrip(Request& request) override { return func_(request); }

 private:
  Func func_;
};

// libcurl with a pool of keep-alive connections: at most `max_idle_per_host` idle connections per
// scheme, host and port; no cookies, no overall time limit, redirects not followed.
struct CurlOptions {
  size_t max_idle_per_host = 100;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
};
std::unique_ptr<Transport> NewCurlTransport(CurlOptions options = {});

// An answer read whole.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct TextResponse {
  int StatusCode = 0;
  std::string Status;
  Header header;
  std::string body;
  bool IsSuccess() const { return StatusCode >= 200 && StatusCode < 300; }
};
// NOLINTEND(readability-identifier-naming)

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Puts a layer around the current chain: `wrap` receives the chain and returns its new head.
  template <class Wrap>
  void WrapTransport(Wrap&& wrap) {
    transport_ = std::forward<Wrap>(wrap)(std::move(transport_));
  }

  // Sends the request through the chain; the caller reads and closes the answer's body.
  base::Result<Response> Do(Request request) const;
  // Sends the request and reads the answer's body to its end.
  base::Result<TextResponse> Execute(Request request) const;

 private:
  std::unique_ptr<Transport> transport_;
};

// Gives every component the same configured client.
class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  virtual const Client& GetClient() const = 0;
};

// Modifies the client while it is built.
using Option = std::function<void(Client&)>;

// What the logging layer hands to the record formatter.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LogParams {
  std::string Host;
  std::string RemoteAddr;  // empty for outgoing requests
  std::string URL;         // query included
  std::string ContentType;
  std::string Method;
  std::string Status;  // "404 Not Found"
  int StatusCode = 0;
  std::string Response;                  // the answer's body when WithResponse is on
  std::chrono::nanoseconds Duration{0};  // until the answer's headers arrived
};

struct SkipPaths {
  std::vector<std::string> OKStatus;     // not logged when answered 200
  std::vector<std::string> AllStatuses;  // never logged
};

struct LoggerConfig {
  std::shared_ptr<remote::Logger> Logger;                  // none: no logging layer
  std::function<std::string(const LogParams&)> Formatter;  // none: the default rendering
  remote::SkipPaths SkipPaths;
  bool WithResponse = false;
};
// NOLINTEND(readability-identifier-naming)

// The record of the service's outbound calls: "client request | Duration=8.3ms | Status=404 Not
// Found | Method=PUT | URL=...", then " | ResponseBody=..." and " | RemoteAddr=..." when not empty.
std::string ClientRequestFormatter(const LogParams& params);

// `next` unchanged when `config.Logger` is empty; otherwise the logging layer around `next`: one
// info record per answered request (failed requests are not logged), except the skipped paths.
// With `WithResponse` the answer's body is read into the record and served again from memory;
// downloads (requests with `stream_response`, and GETs of stored or static files) are left alone,
// since their bodies can be key files.
std::unique_ptr<Transport> NewTransport(std::unique_ptr<Transport> next, LoggerConfig config);

// The tracing layer around `next`: a client span per request, child of the request context's
// span, whose trace context is written into the request headers (traceparent, tracestate,
// baggage). The inner layers see the span in the request's context.
std::unique_ptr<Transport> NewTracingTransport(std::unique_ptr<Transport> next);

// Wraps the client's transport with the logging layer.
Option WithLogger(LoggerConfig config);
// Wraps the client's transport with the tracing layer.
Option WithTraceInjection();

// A client on libcurl with the options applied in order.
template <class... Options>
std::unique_ptr<HTTPClientService> NewHTTPClientService(Options&&... options);

namespace detail {
std::unique_ptr<HTTPClientService> newHTTPClientService(const std::vector<Option>& options);
}

template <class... Options>
std::unique_ptr<HTTPClientService> NewHTTPClientService(Options&&... options) {
  return detail::newHTTPClientService({Option(std::forward<Options>(options))...});
}

}  // namespace zeduve::tools::remote
