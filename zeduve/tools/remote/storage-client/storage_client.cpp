#include "zeduve/tools/remote/storage-client/storage_client.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "base/dependencies.h"
#include "zeduve/tools/authentication/authentication.h"
#include "zeduve/tools/remote/url.h"

namespace zeduve::tools::remote::storage_client {

const base::Error& ErrFileNotFound() {
  static const base::Error kErr = base::Error::New("file not found");
  return kErr;
}

namespace {

std::string randomBoundary() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", device() & 0xff);
  return out;
}

// A file name inside a quoted header parameter: quotes and backslashes escaped, line breaks
// percent-encoded so that a name cannot add header lines to the part.
std::string escapeFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error decodeMeta(const std::string& body, ResponseFileMeta& meta) {
  if (body.empty()) return {};
  return types::json::Unmarshal(body, meta);
}

// One storage request as the table of operations describes it.
struct Operation {
  std::string label;  // names the operation in error texts
  std::string verb;   // names the method in error texts
  std::string method;
  std::string path;
  bool standard_headers = true;  // Module-Name and Authentication
  std::optional<std::string> body;
  std::string content_type;
  std::optional<bool> zip;          // downloads: the "zip" query parameter
  bool any_status = false;          // HealthCheck: every answer is a success
  bool not_found_sentinel = false;  // GetFromStorage: 404 is ErrFileNotFound
};

// Feeds the multipart form of an upload into the pipe; runs on its own thread.
struct FormWriter {
  Pipe& pipe;
  std::string boundary;
  std::string label;
  Reader& file;
  std::string filename;
  std::optional<int64_t> time_to_live;

  void operator()() const {
    const std::string part = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, escapeFilename(filename));
    if (auto err = pipe.Write(part)) {
      return pipe.CloseWrite(base::Wrap(
          err, fmt::format("tools storage_client client {} CreateFormFile failed", label)));
    }
    char buffer[32768];
    for (;;) {
      auto n = file.Read(buffer, sizeof(buffer));
      if (!n) return pipe.CloseWrite(n.error());
      if (*n == 0) break;
      if (auto err = pipe.Write(std::string_view(buffer, *n))) return pipe.CloseWrite(err);
    }
    if (time_to_live) {
      const std::string field = fmt::format(
          "\r\n--{}\r\nContent-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n{}",
          boundary, *time_to_live);
      if (auto err = pipe.Write(field)) {
        return pipe.CloseWrite(base::Wrap(
            err, fmt::format("tools storage_client client {} WriteField failed", label)));
      }
    }
    if (auto err = pipe.Write(fmt::format("\r\n--{}--\r\n", boundary))) {
      return pipe.CloseWrite(
          base::Wrap(err, fmt::format("tools storage_client client {} Close failed", label)));
    }
    pipe.CloseWrite();
  }
};

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class client final : public Interface {
 public:
  client(const HTTPClientService& http, discovery_client::Interface& discovery,
         std::string service_name, const ClientParams& params)
      : httpClient_(http),
        DiscoveryWrapper_(discovery, std::string(kStorageServiceName), wrapperOptions(params)),
        serviceName_(std::move(service_name)) {}

  base::Error HealthCheck(const base::Context& ctx) override {
    return run(ctx, {.label = "HealthCheck",
                     .verb = "Get",
                     .method = "GET",
                     .path = "api/health-check",
                     .standard_headers = false,
                     .any_status = true});
  }

  base::Result<ResponseFileMeta> GetFileInfo(const base::Context& ctx,
                                             const std::string& id) override {
    return runMeta(ctx, {.label = "GetFileInfo",
                         .verb = "Get",
                         .method = "GET",
                         .path = "api/module/v1/storage-meta/" + id});
  }

  base::Result<ResponseFileMeta> PutFile(const base::Context& ctx,
                                         const RequestPutFile& request) override {
    return upload(ctx, "PutFile", "api/module/v1/persistent-storage", true, request.File,
                  request.Filename, std::nullopt);
  }

  base::Result<ResponseFileMeta> PutFileTmp(const base::Context& ctx,
                                            const RequestPutFileTmp& request) override {
    return upload(ctx, "PutFileTmp", "api/module/v1/storage", false, request.File, request.Filename,
                  request.TimeToLiveNanoseconds);
  }

  base::Error MakePermanent(const base::Context& ctx, const std::string& id) override {
    return run(ctx, {.label = "MakePermanent",
                     .verb = "Post",
                     .method = "POST",
                     .path = "api/module/v1/storage/make-permanent/" + id});
  }

  base::Error MakeTmp(const base::Context& ctx, const std::string& id,
                      int64_t time_to_live_nanoseconds) override {
    return run(ctx,
               {.label = "MakeTmp",
                .verb = "Post",
                .method = "POST",
                .path = "api/module/v1/storage/make-temporary/" + id,
                .body = fmt::format("{{\"TimeToLiveNanoseconds\":{}}}", time_to_live_nanoseconds),
                .content_type = "application/json; charset=utf-8"});
  }

  base::Result<ResponseFileMeta> MoveToStaticStorage(
      const base::Context& ctx, const RequestMoveToStaticStorage& request) override {
    boost::json::object body;
    body["relative_static_path"] = request.RelativeStaticPath;
    body["bucket_name"] = request.BucketName;
    body["file_name"] = request.FileName;
    // The platform labels this body by sniffing it, which for JSON text gives plain text.
    return runMeta(ctx,
                   {.label = "MoveToStaticStorage",
                    .verb = "Post",
                    .method = "POST",
                    .path = "api/module/v1/storage/move-to-static/" + request.RelativeStaticPath,
                    .body = boost::json::serialize(body),
                    .content_type = "text/plain; charset=utf-8"});
  }

  base::Result<ResponseFileMeta> SaveFileToBucket(const base::Context& ctx,
                                                  const std::string& id) override {
    return runMeta(ctx, {.label = "SaveFileToBucket",
                         .verb = "Post",
                         .method = "POST",
                         .path = "api/module/v1/storage/save-to-bucket/" + id});
  }

  base::Error Delete(const base::Context& ctx, const std::string& id) override {
    return run(ctx, {.label = "Delete",
                     .verb = "Delete",
                     .method = "DELETE",
                     .path = "api/module/v1/storage/" + id});
  }

  base::Result<ResponseFileMeta> UnpackZip(const base::Context& ctx,
                                           const std::string& id) override {
    return runMeta(ctx, {.label = "UnpackZip",
                         .verb = "Post",
                         .method = "POST",
                         .path = "api/module/v1/storage/unpack/" + id});
  }

  base::Result<Download> GetFromStorage(const base::Context& ctx, const std::string& id,
                                        bool zip) override {
    return download(ctx, {.label = "Get",
                          .verb = "Get",
                          .method = "GET",
                          .path = "api/module/v1/storage/" + id,
                          .zip = zip,
                          .not_found_sentinel = true});
  }

  base::Result<Download> GetFromStatic(const base::Context& ctx, const std::string& path,
                                       bool zip) override {
    return download(ctx, {.label = "GetFromStatic",
                          .verb = "Get",
                          .method = "GET",
                          .path = "api/module/v1/static/" + path,
                          .zip = zip});
  }

 private:
  static std::vector<discovery_client::DiscoveryOption> wrapperOptions(const ClientParams& params) {
    std::vector<discovery_client::DiscoveryOption> options{
        discovery_client::DiscoveryWithLogger(params.logger)};
    options.insert(options.end(), params.discovery_options.begin(), params.discovery_options.end());
    return options;
  }

  // What one attempt leaves for the operation: the answer's body or the open download.
  struct Outcome {
    std::string body;
    Download download;
  };

  base::Error run(const base::Context& ctx, const Operation& op, Outcome* outcome = nullptr,
                  std::function<std::shared_ptr<Reader>(const base::Context&)> stream = {}) {
    const base::Error err = DiscoveryWrapper_.Do(
        ctx, [&](const base::Context& attempt_ctx, const std::string& base_url) {
          return attempt(attempt_ctx, base_url, op, outcome, stream);
        });
    return base::Wrap(err, fmt::format("tools storage_client client {} Do failed", op.label));
  }

  base::Result<ResponseFileMeta> runMeta(const base::Context& ctx, const Operation& op) {
    Outcome outcome;
    if (auto err = run(ctx, op, &outcome)) return base::Fail(err);
    return decoded(op, outcome.body);
  }

  base::Result<ResponseFileMeta> decoded(const Operation& op, const std::string& body) {
    ResponseFileMeta meta;
    if (auto err = decodeMeta(body, meta)) {
      return base::Fail(base::Wrap(
          err, fmt::format("tools storage_client client {} {} failed", op.label, op.verb)));
    }
    return meta;
  }

  base::Result<Download> download(const base::Context& ctx, const Operation& op) {
    Outcome outcome;
    if (auto err = run(ctx, op, &outcome)) return base::Fail(err);
    return std::move(outcome.download);
  }

  base::Result<ResponseFileMeta> upload(const base::Context& ctx, const std::string& label,
                                        std::string path, bool standard_headers,
                                        const std::shared_ptr<Reader>& file,
                                        const std::string& filename,
                                        std::optional<int64_t> time_to_live) {
    Operation op{.label = label,
                 .verb = "Put",
                 .method = "PUT",
                 .path = std::move(path),
                 .standard_headers = standard_headers};
    if (!file) {
      return base::Fail(base::Errorf("tools storage_client client {} Do failed: no file", label));
    }
    const std::string boundary = randomBoundary();
    op.content_type = "multipart/form-data; boundary=" + boundary;
    Outcome outcome;
    std::shared_ptr<Pipe> pipe;
    std::thread writer;
    auto finish_writer = [&] {
      if (pipe) pipe->CloseRead();  // a writer still blocked on the pipe gives up
      if (writer.joinable()) writer.join();
    };
    auto stream = [&](const base::Context& attempt_ctx) -> std::shared_ptr<Reader> {
      finish_writer();
      pipe = std::make_shared<Pipe>(attempt_ctx);
      writer = std::thread(FormWriter{*pipe, boundary, label, *file, filename, time_to_live});
      return std::shared_ptr<Reader>(pipe, &pipe->reader());
    };
    const base::Error err = run(ctx, op, &outcome, stream);
    finish_writer();
    if (err) return base::Fail(err);
    return decoded(op, outcome.body);
  }

  // One attempt against `base_url`: (retry, error) as `DiscoveryWrapper::Do` expects.
  std::pair<bool, base::Error> attempt(
      const base::Context& ctx, const std::string& base_url, const Operation& op, Outcome* outcome,
      const std::function<std::shared_ptr<Reader>(const base::Context&)>& stream) {
    const std::string failed =
        fmt::format("tools storage_client client {} {} failed", op.label, op.verb);
    auto url = WithPath(base_url, op.path);
    if (url && op.zip) url = WithQuery(*url, {{"zip", *op.zip ? "true" : "false"}});
    // A discovered address that does not parse: resolve it again.
    if (!url) return {true, base::Wrap(url.error(), failed)};

    Request request{.ctx = ctx,
                    .method = op.method,
                    .url = *url,
                    .body = op.body,
                    .stream_response = op.zip.has_value()};
    if (!op.content_type.empty()) request.header.Set("Content-Type", op.content_type);
    if (op.standard_headers) {
      request.header.Set("Module-Name", serviceName_);
      request.header.Set("Authentication", authentication::MustGetAuthenticatedInfoAsBase64(ctx));
    }
    if (stream) request.body_stream = stream(ctx);

    auto response = httpClient_.GetClient().Do(std::move(request));
    // No answer: the service may have moved, unless the body was a one-pass stream.
    if (!response) return {!stream, base::Wrap(response.error(), failed)};
    if (op.any_status) return {false, {}};
    if (op.not_found_sentinel && response->StatusCode == 404) return {false, ErrFileNotFound()};
    if (response->StatusCode != 200) {
      std::string body;
      if (!isDownload(op)) {
        auto read = ReadAll(*response->body);
        if (read) body = std::move(*read);
      }
      return {false,
              base::Wrap(base::Errorf("status code {} - response {}", response->Status, body),
                         fmt::format("tools storage_client client {} response failed", op.label))};
    }
    if (isDownload(op)) {
      outcome->download =
          Download{.stream = std::move(response->body), .length = response->content_length};
      return {false, {}};
    }
    auto body = ReadAll(*response->body);
    if (!body) return {false, base::Wrap(body.error(), failed)};
    if (outcome) outcome->body = std::move(*body);
    return {false, {}};
  }

  static bool isDownload(const Operation& op) { return op.zip.has_value(); }

  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  const HTTPClientService& httpClient_;
  discovery_client::DiscoveryWrapper DiscoveryWrapper_;
  std::string serviceName_;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace

ClientOption ClientWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](ClientParams& params) { params.logger = logger; };
}

ClientOption ClientWithDiscoveryOptions(std::vector<discovery_client::DiscoveryOption> options) {
  return [options = std::move(options)](ClientParams& params) {
    params.discovery_options.insert(params.discovery_options.end(), options.begin(), options.end());
  };
}

std::unique_ptr<Interface> NewClient(HTTPClientService* http,
                                     discovery_client::Interface* discovery,
                                     std::string service_name,
                                     const std::vector<ClientOption>& options) {
  base::RequireDependencies(
      "storage_client NewClient",
      {{"http client", http != nullptr}, {"discovery client", discovery != nullptr}});
  ClientParams params{.logger = FallbackLogger(), .discovery_options = {}};
  for (const auto& option : options) option(params);
  if (!params.logger) params.logger = FallbackLogger();
  return std::make_unique<client>(*http, *discovery, std::move(service_name), params);
}

}  // namespace zeduve::tools::remote::storage_client
