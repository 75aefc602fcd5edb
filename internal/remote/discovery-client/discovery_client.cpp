#include "internal/remote/discovery-client/discovery_client.h"

#include <string>

#include "zeduve/tools/version.h"

namespace internal::remote::discovery_client {

library::Config ClientConfig(const config::Config& cfg) {
  return library::Config{.FrontURL = "",
                         .BackURL = cfg.Module.BackUrl,
                         .Name = std::string(config::ServiceName),
                         .DisplayName = std::string(config::ServiceDisplayName),
                         .Type = std::string(config::ServiceType),
                         .DiscoveryAddress = cfg.Discovery.Url,
                         .Version = zeduve::tools::Version()};
}

base::Error ValidateAddresses(const config::Config& cfg) {
  return library::ValidateConfig(ClientConfig(cfg));
}

std::unique_ptr<library::Interface> NewClient(zeduve::tools::remote::HTTPClientService* http,
                                              const config::Config& cfg,
                                              std::shared_ptr<zeduve::tools::Logger> logger) {
  return library::NewClient(http, ClientConfig(cfg),
                            {library::ClientWithLogger(std::move(logger))});
}

}  // namespace internal::remote::discovery_client
