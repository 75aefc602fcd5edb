// This service's file storage client: calls carry the service's name as "Module-Name" and log
// through the given logger.
#pragma once

#include <memory>

#include "zeduve/tools/remote/discovery-client/discovery_client.h"
#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace internal::remote::storage_client {

// Borrows `http` and `discovery`, which must outlive the client. Aborts with "is nil!" when either
// is missing.
std::unique_ptr<zeduve::tools::remote::storage_client::Interface> NewClient(
    zeduve::tools::remote::HTTPClientService* http,
    zeduve::tools::remote::discovery_client::Interface* discovery,
    std::shared_ptr<zeduve::tools::Logger> logger);

}  // namespace internal::remote::storage_client
