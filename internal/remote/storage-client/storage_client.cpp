#include "internal/remote/storage-client/storage_client.h"

#include <string>

#include "config/config.h"

namespace internal::remote::storage_client {

namespace library = zeduve::tools::remote::storage_client;

std::unique_ptr<library::Interface> NewClient(
    zeduve::tools::remote::HTTPClientService* http,
    zeduve::tools::remote::discovery_client::Interface* discovery,
    std::shared_ptr<zeduve::tools::Logger> logger) {
  return library::NewClient(http, discovery, std::string(config::ServiceName),
                            {library::ClientWithLogger(std::move(logger))});
}

}  // namespace internal::remote::storage_client
