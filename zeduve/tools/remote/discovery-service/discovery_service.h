// Keeps the service registered with the platform's discovery service for as long as it runs:
// registration (accepted and visible to a look-up of itself), a heartbeat task that registers
// again when discovery forgot the service, and deregistration at termination.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/remote/discovery-client/discovery_client.h"

namespace zeduve::tools::remote::discovery_service {

using Logger = zeduve::tools::Logger;

// Time between heartbeats in this system.
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct RegisterParams {
  std::string Address;  // base URL of the discovery service
  std::optional<discovery_client::RoleModel> RoleModel;
};
// NOLINTEND(readability-identifier-naming)

class Interface {
 public:
  virtual ~Interface() = default;
  // Registers until discovery accepted the registration and finds the service by its name, or
  // until `ctx` ends (then the error, already logged). On success a heartbeat task runs every
  // interval on a context derived from `ctx`, the first one interval after registration.
  virtual base::Result<uint64_t> Register(const base::Context& ctx,
                                          const RegisterParams& params) = 0;
  // Sends the deregistration of `id`, then stops the heartbeat task. True when discovery
  // answered.
  virtual bool Deregister(const base::Context& ctx, const std::string& address, uint64_t id) = 0;
};

struct ServiceParams {
  std::shared_ptr<Logger> logger;  // records and backoff announcements
  BackoffSleeper sleeper;          // replaces the backoff's waits (tests); empty: real waits
};
using ServiceOption = std::function<void(ServiceParams&)>;
ServiceOption ServiceWithLogger(std::shared_ptr<Logger> logger);
ServiceOption ServiceWithBackoffSleeper(BackoffSleeper sleeper);

// Borrows `client`, which must outlive the service. Aborts with "is nil!"
// (base::RequireDependencies) when `client` is missing.
std::unique_ptr<Interface> NewService(discovery_client::Interface* client,
                                      std::chrono::milliseconds heartbeat_interval,
                                      const std::vector<ServiceOption>& options = {});

}  // namespace zeduve::tools::remote::discovery_service
