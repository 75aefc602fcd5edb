/*
 * Talks to a service discovery server over HTTP and keeps the address of a looked-up service
 * cached. The client class turns an operation into at most one request and folds URL, transport,
 * decoding and status failures into its result. DiscoveryWrapper builds on it: Do takes the cached
 * address, looking it up first if there is none, hands it to a callback, and refreshes it when the
 * callback fails and asks for a retry. Concurrent callers share one look-up, coordinated by
 * url_mu_, isRestoreInProgress_ and url_cv_, and the mutex is not held during the look-up or the
 * callback.
 */
#include "zeduve/tools/remote/discovery-client/discovery_client.h"

#include <fmt/format.h>

#include "base/dependencies.h"
#include "zeduve/tools/remote/url.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace zeduve::tools::remote::discovery_client {

// Built on first use, so it does not depend on the initialisation order of globals in other files.
// The two functions below work the same way.
const base::Error& ErrEmptyServiceName() {
  static const base::Error kErr = base::Error::New("empty service name");
  return kErr;
}
const base::Error& ErrHeartbeatFailed() {
  static const base::Error kErr = base::Error::New("heartbeat failed");
  return kErr;
}
const base::Error& ErrServiceNotRegistered() {
  static const base::Error kErr = base::Error::New("service not registered");
  return kErr;
}

// Heartbeats address the service by name, whereas Deregister uses a numeric id under the same base
// path.
std::string HeartbeatPath(std::string_view name) {
  return std::string(kRegisterPath) + "/" + std::string(name);
}

// Stops at the first bad address, so a single call reports one problem. The discovery address is
// required, while an empty BackURL is accepted.
base::Error ValidateConfig(const Config& config) {
  if (auto err = ValidateBaseURL(config.DiscoveryAddress)) {
    return base::Wrap(err, "discovery.url is not a valid address");
  }
  if (!config.BackURL.empty()) {
    if (auto err = ValidateBaseURL(config.BackURL)) {
      return base::Wrap(err, "module.back_url is not a valid address");
    }
  }
  return {};
}

namespace {

// The registration's answer.
struct Registered {
  uint64_t uuid = 0;
};
// The unnamed pointer only selects the overload for this type; it is never read.
constexpr auto JsonRecord(const Registered*) {
  return types::json::Describe("Registered", types::json::Field("uuid", &Registered::uuid));
}

// Decodes a successful answer's body; an empty body leaves the record as it is.
template <class T>
base::Error decodeBody(const std::string& body, T& out) {
  if (body.empty()) return {};
  return types::json::Unmarshal(body, out);
}

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class client final : public Interface {
 public:
  client(const HTTPClientService& http, Config config, ClientParams params)
      : http_(http), config_(std::move(config)), params_(std::move(params)) {}

  // Posts to the address given by the caller, not to config_.DiscoveryAddress. Failures are not
  // returned as errors: the result is {false, 0}, and the cause of a URL, transport or decoding
  // failure is found only in the log.
  std::pair<bool, uint64_t> Register(const base::Context& ctx, const std::string& address,
                                     const std::optional<RoleModel>& role_model) override {
    auto url = WithPath(address, kRegisterPath);
    if (!url) {
      params_.logger->ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}",
                                    url.error());
      return {false, 0};
    }
    params_.logger->DebugfWithCtx(
        ctx, "tools: Trying to register in service discovery with url: {}", *url);
    const Request body{.front_url = config_.FrontURL,
                       .back_url = config_.BackURL,
                       .version = config_.Version,
                       .name = config_.Name,
                       .display_name = config_.DisplayName,
                       .type = config_.Type,
                       .role_model = role_model};
    remote::Request request{
        .ctx = ctx, .method = "POST", .url = *url, .body = types::json::Marshal(body)};
    request.header.Set("Content-Type", "application/json");
    auto response = http_.GetClient().Execute(std::move(request));
    Registered registered;
    base::Error err = response ? base::Error{} : response.error();
    // Only a successful answer is decoded, so an error page is judged by its status below and not
    // reported as broken JSON.
    if (!err && response->IsSuccess()) err = decodeBody(response->body, registered);
    if (err) {
      params_.logger->ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}",
                                    err);
      return {false, 0};
    }
    // Exactly 200 counts as registered; a 201 gives {false, 0} even with a valid body. A 200 with
    // an empty body gives {true, 0}, because uuid keeps its default.
    if (response->StatusCode != 200) return {false, 0};
    return {true, registered.uuid};
  }

  // Returns true once the server has answered at all. A 404, for example, is logged as a warning
  // and still yields true; false means that the URL was bad or the request failed.
  bool Deregister(const base::Context& ctx, const std::string& address, uint64_t id) override {
    auto url = WithPath(address, fmt::format("{}/{}", kRegisterPath, id));
    // Starts out as a failure so that one check below covers both a bad URL and a failed request.
    // The placeholder error used for a good URL is overwritten by Execute.
    base::Result<TextResponse> response = base::Fail(url ? base::Error{} : url.error());
    if (url) {
      remote::Request request{.ctx = ctx, .method = "DELETE", .url = *url};
      request.header.Set("Content-Type", "application/json");
      response = http_.GetClient().Execute(std::move(request));
    }
    if (!response) {
      params_.logger->ErrorfWithCtx(
          ctx, "tools discovery_client client Deregister Delete failed: {}", response.error());
      return false;
    }
    if (response->StatusCode != 200) {
      params_.logger->WarningfWithCtx(ctx,
                                      "tools discovery_client client Deregister failed: "
                                      "discovery-client Goodbye - unexpected response status: {}",
                                      response->Status);
    }
    return true;
  }

  base::Error Heartbeat(const base::Context& ctx) override {
    auto response = send(ctx, "PUT", HeartbeatPath(config_.Name));
    if (!response) {
      return base::Wrap(response.error(), "tools discovery_client client heartbeat Put failed");
    }
    // These errors are returned unwrapped, so a caller can tell a missing registration (400 or
    // 404) from other bad statuses. Transport failures above are wrapped with context instead.
    switch (response->StatusCode) {
      case 200:
        return {};
      case 400:
      case 404:
        return ErrServiceNotRegistered();
      default:
        return ErrHeartbeatFailed();
    }
  }

  base::Result<ResponseDiscovery> Discovery(const base::Context& ctx,
                                            const std::string& name) override {
    // The bare discovery path is what DiscoveryList queries, so a look-up without a name is
    // refused before any request is sent.
    if (name.empty()) return base::Fail(ErrEmptyServiceName());
    auto response = send(ctx, "GET", JoinPath(kDiscoveryPath, name));
    ResponseDiscovery out;
    base::Error err = response ? base::Error{} : response.error();
    if (!err && response->IsSuccess()) err = decodeBody(response->body, out);
    if (err) return base::Fail(base::Wrap(err, "tools discovery_client Discovery Get failed"));
    if (response->StatusCode != 200) {
      return base::Fail(
          base::Errorf("tools discovery_client Discovery failed: unexpected response status: {}",
                       response->Status));
    }
    return out;
  }

  // Fields that are zero, empty or unset are left out of the query, which leaves their defaults to
  // the server. Limit 20 with Offset 0 sends just limit=20, so an explicit zero cannot be
  // expressed.
  base::Result<ResponseDiscoveryList> DiscoveryList(const base::Context& ctx,
                                                    const RequestList& list) override {
    QueryParams params;
    if (list.Limit != 0) params.emplace_back("limit", std::to_string(list.Limit));
    if (list.Offset != 0) params.emplace_back("offset", std::to_string(list.Offset));
    if (!list.OrderBy.empty()) params.emplace_back("order_by", list.OrderBy);
    if (!list.OrderDirection.empty()) params.emplace_back("order_direction", list.OrderDirection);
    // One parameter per entry: types a and b are sent as type=a and type=b, in list order.
    for (const auto& type : list.Type) params.emplace_back("type", type);
    // Has three states: unset sends nothing, while false is sent explicitly as "false".
    if (list.HasFrontUrl)
      params.emplace_back("has_front_url", *list.HasFrontUrl ? "true" : "false");
    auto response = send(ctx, "GET", std::string(kDiscoveryPath), params);
    ResponseDiscoveryList out;
    base::Error err = response ? base::Error{} : response.error();
    if (!err && response->IsSuccess()) err = decodeBody(response->body, out);
    if (err) {
      return base::Fail(base::Wrap(err, "tools discovery_client client DiscoveryList Get failed"));
    }
    if (response->StatusCode != 200) {
      return base::Fail(base::Errorf(
          "tools discovery_client client DiscoveryList failed: unexpected response status: {}",
          response->Status));
    }
    return out;
  }

  // Looks at the status alone and does not decode the body. Only a failed request is logged; any
  // status other than 200 returns false silently.
  bool HealthCheck(const base::Context& ctx, const std::string& name) override {
    auto response = send(ctx, "GET", JoinPath(kDiscoveryPath, name));
    if (!response) {
      params_.logger->WarningfWithCtx(
          ctx, "tools discovery_client client HealthCheck({}) failed during request discovery: {}",
          name, response.error());
      return false;
    }
    return response->StatusCode == 200;
  }

  bool HealthCheckMe(const base::Context& ctx) override { return HealthCheck(ctx, config_.Name); }

  base::Result<std::string> GetGeneralMetrics(const base::Context& ctx) override {
    auto url = WithPath(config_.DiscoveryAddress, "/metrics");
    if (!url)
      return base::Fail(base::Wrap(url.error(), "tools discovery_client GetMetrics Get failed"));
    // Unlike the Execute calls, Do returns a response whose body has still to be read. That is why
    // the status is checked first and ReadAll has its own error path.
    auto response = http_.GetClient().Do({.ctx = ctx, .method = "GET", .url = *url});
    if (!response) {
      return base::Fail(
          base::Wrap(response.error(), "tools discovery_client GetMetrics Get failed"));
    }
    if (response->StatusCode != 200) {
      return base::Fail(
          base::Errorf("tools discovery_client GetMetrics failed: unexpected response status: {}",
                       response->Status));
    }
    auto body = ReadAll(*response->body);
    if (!body) {
      return base::Fail(
          base::Wrap(body.error(), "tools discovery_client GetMetrics ReadAll failed"));
    }
    return std::move(*body);
  }

 private:
  // A request without body to `path` on the discovery address.
  base::Result<TextResponse> send(const base::Context& ctx, std::string method,
                                  const std::string& path, const QueryParams& query = {}) {
    auto url = WithPath(config_.DiscoveryAddress, path);
    // Skipped when the URL has already failed, so the check below reports an error from either
    // step.
    if (url && !query.empty()) url = WithQuery(*url, query);
    if (!url) return base::Fail(url.error());
    return http_.GetClient().Execute({.ctx = ctx, .method = std::move(method), .url = *url});
  }

  // Kept by reference, so the HTTP service must outlive this client.
  const HTTPClientService& http_;
  Config config_;
  ClientParams params_;
};

}  // namespace

ClientOption ClientWithLogger(std::shared_ptr<Logger> logger) {
  // The logger is copied into the params rather than moved, so the same option can be applied more
  // than once.
  return [logger = std::move(logger)](ClientParams& params) { params.logger = logger; };
}

std::unique_ptr<Interface> NewClient(HTTPClientService* http, Config config,
                                     const std::vector<ClientOption>& options) {
  // Must run before *http is dereferenced at the end of the function.
  base::RequireDependencies("discovery_client NewClient", {{"http client", http != nullptr}});
  ClientParams params{.logger = FallbackLogger()};
  for (const auto& option : options) option(params);
  // An option may have set a null logger. The methods use it without checking, so the fallback is
  // applied again after the options.
  if (!params.logger) params.logger = FallbackLogger();
  return std::make_unique<client>(*http, std::move(config), std::move(params));
}

DiscoveryOption DiscoveryWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](DiscoveryParams& params) { params.logger = logger; };
}

// Limits a whole restoreURL run, including the waits between look-ups. Zero means that only the
// caller's context limits it.
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DiscoveryParams& params) { params.Timeout = timeout; };
}

DiscoveryOption DiscoveryWithBackoffSleeper(BackoffSleeper sleeper) {
  return [sleeper = std::move(sleeper)](DiscoveryParams& params) { params.sleeper = sleeper; };
}

// Makes no request; the first look-up happens in Do. The client is kept by reference and must
// outlive the wrapper.
DiscoveryWrapper::DiscoveryWrapper(Interface& client, std::string service_name,
                                   const std::vector<DiscoveryOption>& options)
    : discoveryClient_(client), serviceName_(std::move(service_name)) {
  params_.logger = FallbackLogger();
  for (const auto& option : options) option(params_);
  if (!params_.logger) params_.logger = FallbackLogger();
}

std::string DiscoveryWrapper::CachedURL() const {
  base::MutexLock lock(url_mu_);
  return cachedBaseUrl_;
}

// The callback returns a retry flag and an error. No error and no retry ends in success; an error
// without retry ends the loop after that call; an error with retry refreshes the address first;
// retry without an error calls again without a refresh. At most three calls are made.
base::Error DiscoveryWrapper::Do(const base::Context& ctx, const CallbackFunc& call) {
  constexpr int kAttempts = 3;
  base::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Fetched again on each attempt, because a refresh may have changed the address or may still
    // be running on another thread.
    auto url = getURL(ctx);
    if (!url)
      return base::Wrap(url.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    auto [retry, err] = call(ctx, *url);
    last = err;
    if (err) {
      // The attempt number counts from zero, so the first failure is logged as [0/3].
      params_.logger->ErrorfWithCtx(ctx,
                                    "tools discovery_client DiscoveryWrapper Do failed [{}/{}]: {}",
                                    attempt, kAttempts, err);
      if (!retry) break;
      if (auto restore_err = restoreURL(ctx)) {
        return base::Wrap(restore_err,
                          "tools discovery_client DiscoveryWrapper Do restoreURL failed");
      }
      continue;
    }
    if (!retry) return {};
  }
  return base::Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
}

base::Result<std::string> DiscoveryWrapper::getURL(const base::Context& ctx) {
  bool empty = false;
  {
    // Only the emptiness is read under this lock. restoreURL takes the same mutex and then makes a
    // request, so the lock has to be released before calling it.
    base::MutexLock lock(url_mu_);
    empty = cachedBaseUrl_.empty();
  }
  if (empty) {
    if (auto err = restoreURL(ctx)) {
      return base::Fail(
          base::Wrap(err, "tools discovery_client DiscoveryWrapper getURL restoreURL failed"));
    }
  }
  // Wait for a restore that another task is running; give up when this caller's context ends.
  base::DoneCallback wake = ctx.OnDone([this] {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check
    // of ctx.Done() and its sleep, where it would be lost.
    base::MutexLock lock(url_mu_);
    url_cv_.NotifyAll();
  });
  // Declared after wake and therefore released before wake is destroyed, which matters because the
  // callback needs this mutex.
  base::MutexLock lock(url_mu_);
  url_cv_.Wait(url_mu_, [&]() REQUIRES(url_mu_) { return !isRestoreInProgress_ || ctx.Done(); });
  // A finished restore takes precedence: the address is returned even if the context has ended in
  // the meantime.
  if (isRestoreInProgress_) return base::Fail(ctx.Err());
  return cachedBaseUrl_;
}

base::Error DiscoveryWrapper::restoreURL(const base::Context& parent) {
  {
    base::MutexLock lock(url_mu_);
    // Another task is restoring: this caller waits for it in `getURL`.
    if (isRestoreInProgress_) return {};
    // Set under the same lock as the check above, so two callers cannot both start a look-up.
    isRestoreInProgress_ = true;
  }
  base::Context ctx = parent;
  base::Canceler cancel;
  if (params_.Timeout.count() != 0) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, params_.Timeout);
  }
  // Every exit after the flag is set must call this; otherwise waiters in getURL would stay
  // blocked until their own contexts end. An empty url keeps the previous address.
  auto finish = [this](std::string url) {
    base::MutexLock lock(url_mu_);
    if (!url.empty()) cachedBaseUrl_ = std::move(url);
    isRestoreInProgress_ = false;
    url_cv_.NotifyAll();
  };

  auto backoff = NewBackoff(std::chrono::seconds(5), BackoffWithLogger(params_.logger),
                            BackoffWithSleeper(params_.sleeper));
  for (;;) {
    auto found = discoveryClient_.Discovery(ctx, serviceName_);
    if (found) {
      cancel();
      // The cache is written only by a successful look-up.
      finish(found->back_url);
      return {};
    }
    params_.logger->WarningfWithCtx(ctx, "tools discovery_client restoreURL Discovery failed: {}",
                                    found.error());
    // True means give up, false means look up again. The loop has no attempt limit of its own, so
    // it runs until a look-up succeeds or the backoff ends it.
    if (backoff->BackoffRetry(ctx)) {
      cancel();
      finish({});
      // The caller gets a bad gateway error naming the service; the errors of the individual
      // look-ups appear only in the log.
      return base::Wrap(
          server_errors::NewBadGatewayError(fmt::format("{} can't be reached", serviceName_)),
          "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
    }
  }
}

}  // namespace zeduve::tools::remote::discovery_client
