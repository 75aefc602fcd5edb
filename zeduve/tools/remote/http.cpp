/*
 * Builds the outbound HTTP client and the layers around its transport. A request enters at the
 * outermost layer, is handed inward by reference down to libcurl, and the answer returns the same
 * way with its body still unread unless the logging layer has buffered it. Options wrap the chain
 * built so far, so the one applied last sees a request first. The layers share the request object:
 * tracing puts its span into the request's context, and a logging layer inside it writes its
 * record with that context.
 */
#include "zeduve/tools/remote/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/duration.h"
#include "base/trace/trace.h"
#include "zeduve/tools/remote/url.h"
#include "zeduve/tools/types/json.h"

namespace zeduve::tools::remote {

using types::json::EqualFold;

// A missing header and one with an empty value both give the empty text; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [key, value] : lines_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const auto& line) { return EqualFold(line.first, name); });
}

// The old lines are erased and the new one is appended, so a replaced header moves to the end of
// the order.
void Header::Set(std::string name, std::string value) {
  std::erase_if(lines_, [&](const auto& line) { return EqualFold(line.first, name); });
  lines_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
  lines_.emplace_back(std::move(name), std::move(value));
}

base::Result<Response> Client::Do(Request request) const { return transport_->RoundTrip(request); }

base::Result<TextResponse> Client::Execute(Request request) const {
  auto response = Do(std::move(request));
  if (!response) return base::Fail(response.error());
  auto body = ReadAll(*response->body);
  // Closed before the read result is examined, so the body is released on the failure path too.
  response->body->Close();
  if (!body) return base::Fail(body.error());
  return TextResponse{.StatusCode = response->StatusCode,
                      .Status = std::move(response->Status),
                      .header = std::move(response->header),
                      .body = std::move(*body)};
}

std::string ClientRequestFormatter(const LogParams& params) {
  std::string text =
      fmt::format("client request | Duration={} | Status={} | Method={} | URL={}",
                  base::FormatDuration(params.Duration), params.Status, params.Method, params.URL);
  if (!params.Response.empty()) text += " | ResponseBody=" + params.Response;
  if (!params.RemoteAddr.empty()) text += " | RemoteAddr=" + params.RemoteAddr;
  return text;
}

namespace {

std::string defaultFormatter(const LogParams& params) {
  return fmt::format("{} {} {} {}", params.Method, params.URL, params.Status,
                     base::FormatDuration(params.Duration));
}

// File downloads from the storage service: their bodies can be key files and are never logged.
bool isFileDownload(const Request& request, std::string_view path) {
  if (request.stream_response) return true;
  if (request.method != "GET") return false;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: "/api/module/v1/storage/key.json" matches, "/x/api/module/v1/storage/key.json" does not.
  return path.rfind("/api/module/v1/storage/", 0) == 0 ||
         path.rfind("/api/module/v1/static/", 0) == 0;
}

class LoggingTransport final : public Transport {
 public:
  LoggingTransport(std::unique_ptr<Transport> next, LoggerConfig config)
      : next_(std::move(next)), config_(std::move(config)) {
    if (!config_.Formatter) config_.Formatter = defaultFormatter;
    // OKStatus entries come last, so a path in both lists is skipped only when answered 200.
    for (const auto& path : config_.SkipPaths.AllStatuses) skip_[path] = 0;
    for (const auto& path : config_.SkipPaths.OKStatus) skip_[path] = 200;
  }

  base::Result<Response> RoundTrip(Request& request) override {
    const auto start = std::chrono::steady_clock::now();
    auto response = next_->RoundTrip(request);
    if (!response) {
      return base::Fail(base::Wrap(response.error(), "tools logger NewTransport RoundTrip failed"));
    }
    // The path carries no query, so "/a?probe=1" is skipped by an entry for "/a". The record
    // itself still shows the full URL.
    const std::string path = URLPath(request.url);
    if (auto it = skip_.find(path);
        it != skip_.end() && (it->second == 0 || it->second == response->StatusCode)) {
      // Returns before the body is touched, so a skipped answer is not buffered even with
      // WithResponse on.
      return response;
    }
    LogParams params{
        .Host = URLHost(request.url),
        .RemoteAddr = {},
        .URL = request.url,
        .ContentType = request.header.Get("Content-Type"),
        .Method = request.method,
        .Status = response->Status,
        .StatusCode = response->StatusCode,
        .Response = {},
        .Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start),
    };
    if (config_.WithResponse && !isFileDownload(request, path)) {
      // A body can be read once. Reading it here uses it up, so the caller gets a replacement that
      // serves the same bytes from memory. If the read fails, the whole round trip fails although
      // the headers had arrived.
      auto body = ReadAll(*response->body);
      if (!body) {
        return base::Fail(base::Wrap(body.error(), "tools logger NewTransport ReadAll failed"));
      }
      response->body->Close();
      // Copied first, because the next line moves the text into the replacement body.
      params.Response = *body;
      response->body = std::make_unique<StringBody>(std::move(*body));
    }
    config_.Logger->InfolnWithCtx(request.ctx, config_.Formatter(params));
    return response;
  }

 private:
  std::unique_ptr<Transport> next_;
  LoggerConfig config_;
  // Path to the status that suppresses its record; 0 stands for every status. With {"/a": 200} a
  // 404 for "/a" is still logged.
  std::map<std::string, int, std::less<>> skip_;
};

class TracingTransport final : public Transport {
 public:
  explicit TracingTransport(std::unique_ptr<Transport> next) : next_(std::move(next)) {}

  base::Result<Response> RoundTrip(Request& request) override {
    static const base::trace::Tracer tracer = base::trace::GetTracer("zeduve/tools/remote");
    auto [ctx, span] =
        tracer.Start(request.ctx, "HTTP " + request.method, base::trace::SpanKind::kClient);
    span->SetAttribute("http.method", request.method);
    span->SetAttribute("http.url", request.url);
    // Set replaces a trace header the caller may have put there, so the request carries the
    // context of this span alone.
    base::trace::Inject(ctx, [&request](std::string_view name, std::string value) {
      request.header.Set(std::string(name), std::move(value));
    });
    // The request belongs to the caller's side of the chain, so its context is exchanged for the
    // inner layers and put back afterwards. Otherwise an outer layer would go on working under a
    // span that has ended.
    const base::Context caller_ctx = request.ctx;
    request.ctx = ctx;
    auto response = next_->RoundTrip(request);
    request.ctx = caller_ctx;
    // A 404 or 500 takes this branch as well; the error attribute is set when no answer came back.
    if (response) {
      span->SetAttribute("http.status_code", std::to_string(response->StatusCode));
    } else {
      span->SetAttribute("error", response.error().Text());
    }
    // The span ends when the inner chain returns. Time the caller then spends reading a streamed
    // body is not part of it.
    span->End();
    return response;
  }

 private:
  std::unique_ptr<Transport> next_;
};

class ClientService final : public HTTPClientService {
 public:
  explicit ClientService(Client client) : client_(std::move(client)) {}
  const Client& GetClient() const override { return client_; }

 private:
  Client client_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport(std::unique_ptr<Transport> next, LoggerConfig config) {
  if (!config.Logger) return next;
  return std::make_unique<LoggingTransport>(std::move(next), std::move(config));
}

std::unique_ptr<Transport> NewTracingTransport(std::unique_ptr<Transport> next) {
  return std::make_unique<TracingTransport>(std::move(next));
}

Option WithLogger(LoggerConfig config) {
  return [config = std::move(config)](Client& client) {
    // Capturing by reference is enough because WrapTransport calls the function at once.
    // NewTransport receives a copy, so the option stays usable for another client.
    client.WrapTransport([&config](std::unique_ptr<Transport> next) {
      return NewTransport(std::move(next), config);
    });
  };
}

Option WithTraceInjection() {
  return [](Client& client) { client.WrapTransport(NewTracingTransport); };
}

namespace detail {

std::unique_ptr<HTTPClientService> newHTTPClientService(const std::vector<Option>& options) {
  // The base transport carries the fixed settings: pooled keep-alive connections (100 idle per
  // host), no cookies, no overall time limit.
  Client client(NewCurlTransport(CurlOptions{}));
  // With WithLogger before WithTraceInjection, tracing ends up outside logging, and the log
  // records then carry the trace of the client span.
  for (const auto& option : options) option(client);
  return std::make_unique<ClientService>(std::move(client));
}

}  // namespace detail

}  // namespace zeduve::tools::remote
