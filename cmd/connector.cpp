#include "cmd/connector.h"

#include "config/config.h"
#include "internal/di/injector.h"
#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

namespace cmd {

void RegisterConnector() {
  internal::ruzovezu_vod::builder::RegisterDialect();
  internal::di::providePluginUseCase =
      [](const internal::di::Deps& deps) -> std::shared_ptr<internal::plugin_use_case::Interface> {
    const config::Config& cfg = config::Get();
    return internal::ruzovezu_vod::plugin_use_case::NewUseCase(
        deps.StorageClient, internal::ruzovezu_vod::plugin_use_case::YdbSettings{
                                .iam_endpoint = cfg.Ydb.IamEndpoint, .ca_file = cfg.Ydb.CaFile});
  };
}

}  // namespace cmd
