// The YDB connector's use case: what the HTTP layer calls for each connector request.
//
// This build has the connector descriptor (`Info`). The YDB operations (connection check, column
// discovery, the load stream, row preview, aggregates, table listing) come with the connector
// core: each still answers an error saying so. To add a capability, derive `UseCase` from its
// interface as well (`TabularSourceInterface`, `DatabaseInterface`); until then the HTTP layer
// answers 501 on its routes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/plugin-use-case/plugin_use_case.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace puc = internal::plugin_use_case;
namespace plugin_client = zeduve::tools::remote::plugin_client;

class UseCase : public virtual puc::Interface {
 public:
  UseCase() = default;
  // Joins the producer tasks; each ends with its request context at the latest.
  ~UseCase() override;

  base::Error CheckConnection(const base::Context& ctx,
                              const plugin_client::ConnectRequest& request) override;
  base::Result<plugin_client::GetColumnsResponse> GetColumns(
      const base::Context& ctx, const plugin_client::GetColumnsRequest& request) override;
  zeduve::tools::types::InfoResponse Info(const base::Context& ctx) override;
  std::shared_ptr<puc::LoadQueues> LoadData(const base::Context& ctx,
                                            const plugin_client::LoadDataRequest& request) override;

  // The producer threads not yet joined; tests use it to check finished ones are reaped.
  std::size_t ProducerCount();

 private:
  struct Producer {
    std::thread thread;
    // Set by the thread as its last step, so joining it then does not block.
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::vector<Producer> producers_;
};

// The connector descriptor: a fresh record on each call.
zeduve::tools::types::InfoResponse Descriptor();

// Where key-file connections get their tokens and which extra CA certificates they trust.
struct YdbSettings {
  std::string iam_endpoint;  // ydb.iam_endpoint
  std::string ca_file;       // ydb.ca_file
};

// The YDB use case; `storage_client` fetches service-account key files.
std::shared_ptr<UseCase> NewUseCase(
    std::shared_ptr<zeduve::tools::remote::storage_client::Interface> storage_client,
    YdbSettings settings);

}  // namespace internal::ruzovezu_vod::plugin_use_case
