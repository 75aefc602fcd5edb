// The YDB connector's use case: what the HTTP layer calls for each connector request, through the
// capability interfaces of internal/plugin-use-case/capabilities.h.
//
// Every operation takes a connection for the request's connection fields from the connection
// service and gives it back before it returns (the service keeps it warm for the next request
// with the same fields): the descriptor, the connection check and the data-source name, column
// discovery, the streamed load, the row preview, the table list and the aggregate queries. The use
// case holds no state between requests except the producer threads of running loads, which it
// joins.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "internal/plugin-use-case/capabilities.h"
#include "internal/ruzovezu-vod/plugin-service/plugin_service.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace puc = internal::plugin_use_case;
namespace plugin_client = zeduve::tools::remote::plugin_client;
using plugin_service::YdbSettings;

class UseCase : public puc::TabularSourceInterface, public puc::DatabaseInterface {
 public:
  // `logger` receives the records of failed probes and closes (the system logger when absent).
  UseCase(std::unique_ptr<plugin_service::Interface> service,
          std::shared_ptr<zeduve::tools::Logger> logger);
  // Joins the producer threads; each ends with its request context at the latest.
  ~UseCase() override;

  zeduve::tools::types::InfoResponse Info(const base::Context& ctx) override;
  base::Error CheckConnection(const base::Context& ctx,
                              const plugin_client::ConnectRequest& request) override;
  base::Result<plugin_client::GetColumnsResponse> GetColumns(
      const base::Context& ctx, const plugin_client::GetColumnsRequest& request) override;
  std::shared_ptr<puc::LoadQueues> LoadData(const base::Context& ctx,
                                            const plugin_client::LoadDataRequest& request) override;
  base::Result<plugin_client::GetRowsResponse> GetRows(
      const base::Context& ctx, const plugin_client::GetRowsRequest& request) override;

  base::Result<plugin_client::GetAggregateResponse> Aggregate(
      const base::Context& ctx, const plugin_client::GetAggregateRequest& request) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  base::Result<plugin_client::CountAggregateResponse> CountAggregate(
      const base::Context& ctx, const plugin_client::CountAggregateRequest& request) override;
  plugin_client::GetDSNResponse GetDsn(const plugin_client::GetDSNRequest& request) override;
  base::Result<plugin_client::TableListResponse> TableList(
      const base::Context& ctx, const plugin_client::TableListRequest& request) override;

  // The producer threads not yet joined; tests use it to check finished ones are reaped.
  std::size_t ProducerCount();
  // The producers still running.
  std::size_t ActiveProducers();

 private:
  struct Producer {
    std::thread thread;
    // Set by the thread as its last step, so joining it then does not block.
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The columns of the query, in result order; with `exclude`, without the excluded types.
  base::Result<std::vector<zeduve::tools::types::ColumnInfo>> getColumnsWrap(
      const base::Context& ctx, const std::vector<zeduve::tools::types::FieldValue>& connect_fields,
      const std::vector<zeduve::tools::types::FieldValue>& query_fields, bool exclude);
  // The producer of one load: sends its chunks or its error on `queues`.
  void read(const base::Context& ctx, const plugin_client::LoadDataRequest& request,
            puc::LoadQueues& queues);

  std::unique_ptr<plugin_service::Interface> service_;
  std::shared_ptr<zeduve::tools::Logger> logger_;

  base::Mutex mu_;
  std::vector<Producer> producers_ GUARDED_BY(mu_);
};

// The connector descriptor: a fresh record on each call.
zeduve::tools::types::InfoResponse Descriptor();

// The YDB use case over a connection service built from `storage_client` (which fetches
// service-account key files and must outlive the use case) and `settings`.
std::unique_ptr<UseCase> NewUseCase(
    zeduve::tools::remote::storage_client::Interface* storage_client, YdbSettings settings,
    const std::shared_ptr<zeduve::tools::Logger>& logger = nullptr);

}  // namespace internal::ruzovezu_vod::plugin_use_case
