/*
 * Sets up and tears down the connector's use case and counts its load producers. The factory
 * builds the connection service and hands it over with the same logger. The producer list, which
 * LoadData fills, is shared under mu_: the counters read it and the destructor empties it.
 */
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

#include <algorithm>

#include "base/dependencies.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace internal::ruzovezu_vod::plugin_use_case {

UseCase::UseCase(std::unique_ptr<plugin_service::Interface> service,
                 std::shared_ptr<zeduve::tools::Logger> logger)
    : service_(std::move(service)), logger_(std::move(logger)) {
  base::RequireDependencies("plugin_use_case UseCase", {{"plugin service", service_ != nullptr}});
  if (!logger_) logger_ = zeduve::tools::logging::system_logger::GetSystemLogger();
}

UseCase::~UseCase() {
  std::vector<Producer> producers;
  {
    base::MutexLock lock(mu_);
    // The threads are moved out first, so the joins, which may last as long as a running load, do
    // not hold the mutex.
    producers.swap(producers_);
  }
  for (auto& producer : producers) producer.thread.join();
}

std::size_t UseCase::ProducerCount() {
  base::MutexLock lock(mu_);
  return producers_.size();
}

std::size_t UseCase::ActiveProducers() {
  base::MutexLock lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      producers_.begin(), producers_.end(),
      [](const Producer& producer) { return !producer.done->load(std::memory_order_acquire); }));
}

zeduve::tools::types::InfoResponse UseCase::Info(const base::Context&) { return Descriptor(); }

std::unique_ptr<UseCase> NewUseCase(
    zeduve::tools::remote::storage_client::Interface* storage_client, YdbSettings settings,
    const std::shared_ptr<zeduve::tools::Logger>& logger) {
  return std::make_unique<UseCase>(
      plugin_service::NewPluginService(storage_client, std::move(settings), logger), logger);
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
