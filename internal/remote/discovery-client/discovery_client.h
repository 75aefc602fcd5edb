// This service's discovery client: its identity (name, display name, module type, version) and the
// addresses from the configuration, logging through the given logger.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "zeduve/tools/remote/discovery-client/discovery_client.h"
#include "zeduve/tools/remote/http.h"

namespace internal::remote::discovery_client {

namespace library = zeduve::tools::remote::discovery_client;

// Front URL empty, back URL module.back_url, the service's name, display name and type, discovery
// address discovery.url, the connector version as it is (possibly empty).
library::Config ClientConfig(const config::Config& cfg);

// Checks discovery.url and module.back_url. Start-up prints the error and exits when it fails.
base::Error ValidateAddresses(const config::Config& cfg);

// Borrows `http`, which must outlive the client. Aborts with "is nil!" when it is missing.
std::unique_ptr<library::Interface> NewClient(zeduve::tools::remote::HTTPClientService* http,
                                              const config::Config& cfg,
                                              std::shared_ptr<zeduve::tools::Logger> logger);

}  // namespace internal::remote::discovery_client
