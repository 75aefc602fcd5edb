// The base transport: requests go out through the libcurl adapter (base/curl), over a pool of
// keep-alive connections shared by every request of the transport. Each request runs on its
// caller's thread; the round trip returns once the answer's headers arrived and the caller then
// pulls the body.
#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstdlib>

#include "base/curl/transfer.h"
#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/remote/url.h"

namespace zeduve::tools::remote {

namespace {

// "Get", "Put", ...: how request failures name their method.
std::string methodWord(std::string_view method) {
  std::string word(method);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// What a failure of `request` starts with: `Get "http://host/path"`.
std::string failurePrefix(const Request& request) {
  return fmt::format("{} \"{}\"", methodWord(request.method), request.url);
}

// "200 OK": the reason as the server wrote it, or the standard one when it wrote none.
std::string statusText(int code, const std::string& reason) {
  if (!reason.empty()) return fmt::format("{} {}", code, reason);
  auto standard =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  return fmt::format("{} {}", code, std::string_view(standard.data(), standard.size()));
}

// The announced length of the body; -1 when chunked or not announced.
int64_t contentLength(const Header& header) {
  if (header.Get("Transfer-Encoding").find("chunked") != std::string::npos) return -1;
  const std::string text = header.Get("Content-Length");
  if (text.empty()) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return (end && *end == '\0' && value >= 0) ? value : -1;
}

base::curl::Request curlRequest(const Request& request, const CurlOptions& options) {
  base::curl::Request out{.method = request.method,
                          .url = request.url,
                          .header = request.header.lines(),
                          .body = request.body,
                          .connect_timeout = options.connect_timeout};
  if (request.body_stream) {
    out.body_source = [stream = request.body_stream](char* buffer, size_t size) {
      return stream->Read(buffer, size);
    };
  }
  return out;
}

class CurlBody final : public Body {
 public:
  CurlBody(base::curl::Transfer transfer, std::string failure_prefix)
      : transfer_(std::move(transfer)), failure_prefix_(std::move(failure_prefix)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (!transfer_) return base::Fail(base::Error::New("http: read on closed response body"));
    auto n = transfer_->Read(buffer, size);
    if (!n) return base::Fail(base::Wrap(n.error(), failure_prefix_));
    return n;
  }
  void Close() override { transfer_.reset(); }

 private:
  std::optional<base::curl::Transfer> transfer_;
  const std::string failure_prefix_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options)
      : options_(options),
        pool_(std::make_shared<base::curl::ConnectionPool>(options.max_idle_per_host)) {}

  base::Result<Response> RoundTrip(Request& request) override {
    base::curl::Transfer transfer(request.ctx, curlRequest(request, options_), pool_,
                                  URLOrigin(request.url));
    if (auto err = transfer.Send()) return base::Fail(base::Wrap(err, failurePrefix(request)));
    Response response;
    response.StatusCode = transfer.status_code();
    response.Status = statusText(transfer.status_code(), transfer.reason());
    for (const auto& [name, value] : transfer.header()) response.header.Add(name, value);
    response.content_length = contentLength(response.header);
    response.body = std::make_unique<CurlBody>(std::move(transfer), failurePrefix(request));
    return response;
  }

 private:
  const CurlOptions options_;
  const std::shared_ptr<base::curl::ConnectionPool> pool_;
};

}  // namespace

std::unique_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace zeduve::tools::remote
