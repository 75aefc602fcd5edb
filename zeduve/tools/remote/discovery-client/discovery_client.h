// The client side of the platform's discovery protocol: registration, heartbeat, deregistration,
// look-up and listing of services, and `DiscoveryWrapper`, which resolves another service's base
// URL by name, caches it and resolves it again when calls to that service get no answer.
//
// Every request goes through the shared outbound HTTP client, so it is logged and traced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/types/info.h"
#include "zeduve/tools/types/json.h"

namespace zeduve::tools::remote::discovery_client {

using ModuleType = std::string;

// The client's identity and addresses. A settings record: its members keep the names the
// platform gives them.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Config {
  std::string FrontURL;
  std::string BackURL;  // where the platform reaches this service's API
  std::string Name;     // the registry name
  std::string DisplayName;
  ModuleType Type;
  std::string DiscoveryAddress;  // base URL of the discovery service
  std::string Version;
};
// NOLINTEND(readability-identifier-naming)

// Checks the addresses of `config` (the discovery address and, when set, the back URL) at
// start-up: each must be an absolute http or https URL with a host. The error names the setting
// and the address; the service must not start with it.
base::Error ValidateConfig(const Config& config);

using LabelLanguage = zeduve::tools::types::LabelLanguage;  // "region", "value"

struct RoleModelRight {
  std::vector<LabelLanguage> name;
  int64_t code = 0;
};

struct RoleModelGroup {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelRight> rights;
  int64_t full_access_right_code = 0;
};

struct RoleModel {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelGroup> groups;
  std::vector<int64_t> default_administrator_codes;
  std::vector<int64_t> default_analytic_codes;
  std::vector<int64_t> default_user_codes;
  bool module_access = false;
};

// The registration body; "role_model" is left out when there is none.
struct Request {
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  std::optional<RoleModel> role_model;
};

// One registered service.
struct ResponseDiscovery {
  uint64_t id = 0;
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  bool status = false;
  RoleModel role_model;
  std::string create_date;  // RFC 3339 text as sent
  std::string update_date;
};

struct ResponseDiscoveryList {
  std::vector<ResponseDiscovery> rows;
  int64_t total = 0;
};

// The JSON members of the registration body (written) and of the discovery service's answers
// (read). Read members match by name, else regardless of letter case; unknown ones are ignored
// and null or missing ones keep their defaults.
constexpr auto JsonRecord(const RoleModelRight*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("RoleModelRight", json::Field("name", &RoleModelRight::name),
                        json::Field("code", &RoleModelRight::code));
}
constexpr auto JsonRecord(const RoleModelGroup*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe(
      "RoleModelGroup", json::Field("name", &RoleModelGroup::name),
      json::Field("rights", &RoleModelGroup::rights),
      json::Field("full_access_right_code", &RoleModelGroup::full_access_right_code));
}
constexpr auto JsonRecord(const RoleModel*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe(
      "RoleModel", json::Field("name", &RoleModel::name), json::Field("groups", &RoleModel::groups),
      json::Field("default_administrator_codes", &RoleModel::default_administrator_codes),
      json::Field("default_analytic_codes", &RoleModel::default_analytic_codes),
      json::Field("default_user_codes", &RoleModel::default_user_codes),
      json::Field("module_access", &RoleModel::module_access));
}
constexpr auto JsonRecord(const Request*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe(
      "Request", json::Field("front_url", &Request::front_url),
      json::Field("back_url", &Request::back_url), json::Field("version", &Request::version),
      json::Field("name", &Request::name), json::Field("display_name", &Request::display_name),
      json::Field("type", &Request::type),
      json::Field("role_model", &Request::role_model).OmitEmpty());
}
constexpr auto JsonRecord(const ResponseDiscovery*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("ResponseDiscovery", json::Field("id", &ResponseDiscovery::id),
                        json::Field("front_url", &ResponseDiscovery::front_url),
                        json::Field("back_url", &ResponseDiscovery::back_url),
                        json::Field("version", &ResponseDiscovery::version),
                        json::Field("name", &ResponseDiscovery::name),
                        json::Field("display_name", &ResponseDiscovery::display_name),
                        json::Field("type", &ResponseDiscovery::type),
                        json::Field("status", &ResponseDiscovery::status),
                        json::Field("role_model", &ResponseDiscovery::role_model),
                        json::Field("create_date", &ResponseDiscovery::create_date),
                        json::Field("update_date", &ResponseDiscovery::update_date));
}
constexpr auto JsonRecord(const ResponseDiscoveryList*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("ResponseDiscoveryList", json::Field("rows", &ResponseDiscoveryList::rows),
                        json::Field("total", &ResponseDiscoveryList::total));
}

// The filter of a list query, sent as query parameters.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct RequestList {
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<ModuleType> Type;
  std::optional<bool> HasFrontUrl;
};
// NOLINTEND(readability-identifier-naming)

const base::Error& ErrEmptyServiceName();      // "empty service name"
const base::Error& ErrHeartbeatFailed();       // "heartbeat failed"
const base::Error& ErrServiceNotRegistered();  // "service not registered"

// Paths of the protocol.
inline constexpr std::string_view kRegisterPath = "/api/module/v1/discovery";
inline constexpr std::string_view kDiscoveryPath = "/api/v1/discovery";
// The heartbeat path of the service `name`: "/api/module/v1/discovery/<name>".
std::string HeartbeatPath(std::string_view name);

class Interface {
 public:
  virtual ~Interface() = default;
  // POST address/api/module/v1/discovery. (true, uuid) when answered 200; otherwise false.
  virtual std::pair<bool, uint64_t> Register(const base::Context& ctx, const std::string& address,
                                             const std::optional<RoleModel>& role_model) = 0;
  // DELETE address/api/module/v1/discovery/<id>. False only when no answer came.
  virtual bool Deregister(const base::Context& ctx, const std::string& address, uint64_t id) = 0;
  // PUT base/api/module/v1/discovery/<Name>: no error for 200, ErrServiceNotRegistered for 400
  // and 404, ErrHeartbeatFailed for other statuses, the wrapped transport error without answer.
  virtual base::Error Heartbeat(const base::Context& ctx) = 0;
  // GET base/api/v1/discovery/<name>.
  virtual base::Result<ResponseDiscovery> Discovery(const base::Context& ctx,
                                                    const std::string& name) = 0;
  virtual base::Result<ResponseDiscoveryList> DiscoveryList(const base::Context& ctx,
                                                            const RequestList& list) = 0;
  // True exactly when discovery answers the look-up of `name` with 200.
  virtual bool HealthCheck(const base::Context& ctx, const std::string& name) = 0;
  virtual bool HealthCheckMe(const base::Context& ctx) = 0;
  // GET base/metrics: the raw body.
  virtual base::Result<std::string> GetGeneralMetrics(const base::Context& ctx) = 0;
};

struct ClientParams {
  std::shared_ptr<Logger> logger;
};
using ClientOption = std::function<void(ClientParams&)>;
ClientOption ClientWithLogger(std::shared_ptr<Logger> logger);

// Borrows `http`, which must outlive the client. Aborts with "is nil!" (base::RequireDependencies)
// when `http` is missing (a wiring defect).
std::unique_ptr<Interface> NewClient(HTTPClientService* http, Config config,
                                     const std::vector<ClientOption>& options = {});

// The call `Do` makes against the resolved base URL: (retry, error). Retry with an error asks for
// the URL to be resolved again before the next attempt; retry without an error repeats the call.
using CallbackFunc =
    std::function<std::pair<bool, base::Error>(const base::Context& ctx, const std::string& url)>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct DiscoveryParams {
  std::chrono::nanoseconds Timeout{0};  // bound of one restore; 0: none
  std::shared_ptr<Logger> logger;
  BackoffSleeper sleeper;  // replaces the backoff's waits (tests); empty: real waits
};
// NOLINTEND(readability-identifier-naming)
using DiscoveryOption = std::function<void(DiscoveryParams&)>;
DiscoveryOption DiscoveryWithLogger(std::shared_ptr<Logger> logger);
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout);
DiscoveryOption DiscoveryWithBackoffSleeper(BackoffSleeper sleeper);

// Resolves `service_name` through discovery and runs calls against it. Thread-safe: at most one
// restore runs at a time, and callers that need the URL meanwhile wait for it (or for the end of
// their own context).
class DiscoveryWrapper {
 public:
  // Borrows `client`, which must outlive the wrapper.
  DiscoveryWrapper(Interface& client, std::string service_name,
                   const std::vector<DiscoveryOption>& options = {});

  // Runs `call` against the resolved base URL, at most 3 attempts; see the attempt rules at
  // `CallbackFunc`. Returns no error, or the last error wrapped with "tools discovery_client
  // DiscoveryWrapper Do failed: attempts ended". When discovery cannot be reached until the
  // context ends, the error carries a 502 service error "<service> can't be reached".
  base::Error Do(const base::Context& ctx, const CallbackFunc& call);

  // The cached base URL; empty until resolved.
  std::string CachedURL() const;

 private:
  base::Result<std::string> getURL(const base::Context& ctx);
  base::Error restoreURL(const base::Context& ctx);

  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  Interface& discoveryClient_;
  std::string serviceName_;
  DiscoveryParams params_;
  // A restore holds `isRestoreInProgress_` for its whole run, including its waits (not the
  // mutex), and readers wait until it ends.
  mutable base::Mutex url_mu_;
  base::CondVar url_cv_;  // a restore ended
  std::string cachedBaseUrl_ GUARDED_BY(url_mu_);
  bool isRestoreInProgress_ GUARDED_BY(url_mu_) = false;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace zeduve::tools::remote::discovery_client
