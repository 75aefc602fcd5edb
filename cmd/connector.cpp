/*
 * Plugs the YDB parts into the shared skeleton: the SQL dialect at once, the use case through a
 * hook that reads the configuration only when invoked, so the record must be loaded by then.
 */
#include "cmd/connector.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "internal/di/injector.h"
#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

namespace cmd {

void RegisterConnector() {
  internal::ruzovezu_vod::builder::RegisterDialect();
  internal::di::providePluginUseCase =
      [](const internal::di::Deps& deps) -> std::unique_ptr<internal::plugin_use_case::Interface> {
    const config::Config& cfg = config::Get();
    // Negative settings become 0: -5 gives 0 seconds. The pool size below is clamped likewise,
    // since casting -1 to `size_t` would give a huge number.
    const auto seconds = [](int64_t n) { return std::chrono::seconds(std::max<int64_t>(n, 0)); };
    return internal::ruzovezu_vod::plugin_use_case::NewUseCase(
        deps.StorageClient,
        internal::ruzovezu_vod::plugin_use_case::YdbSettings{
            .iam_endpoint = cfg.Ydb.IamEndpoint,
            .ca_file = cfg.Ydb.CaFile,
            .pool = {.max_idle = static_cast<size_t>(std::max<int64_t>(cfg.Ydb.PoolSize, 0)),
                     .idle_timeout = seconds(cfg.Ydb.PoolIdleSeconds),
                     .max_age = seconds(cfg.Ydb.PoolMaxAgeSeconds)}});
  };
}

}  // namespace cmd
