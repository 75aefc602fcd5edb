// The component container: builds each component the first time it is asked for, from the
// configuration record and the components it needs, and hands the same instance to every later
// consumer. Products nobody asks for are never built.
//
// Construction moments the run relies on: `HttpServer` builds the whole request-serving graph
// (and with it the outbound HTTP client, the discovery and storage clients and the connector's use
// case) on the calling thread; `DiscoveryService` reuses the discovery client of that graph;
// `Rabbit` dials the broker only when first asked, which the run does after registering with
// discovery.
//
// Not thread-safe: the main thread uses it before the tasks start, then only the registration
// task does.
#pragma once

#include <functional>
#include <memory>

#include "api/http/handlers.h"
#include "api/http/server.h"
#include "base/error.h"
#include "config/config.h"
#include "internal/plugin-use-case/capabilities.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/rabbitmq/router.h"
#include "zeduve/tools/rabbitmq/server.h"
#include "zeduve/tools/remote/discovery-client/discovery_client.h"
#include "zeduve/tools/remote/discovery-service/discovery_service.h"
#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace internal::di {

// What the connector's use case is built from, borrowed from the container (which outlives the
// use case). `HttpService` is offered for connectors that call other services; the YDB connector
// does not use it.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Deps {
  zeduve::tools::remote::storage_client::Interface* StorageClient = nullptr;
  zeduve::tools::remote::HTTPClientService* HttpService = nullptr;
};
// NOLINTEND(readability-identifier-naming)

using PluginUseCaseProvider =
    std::function<std::unique_ptr<internal::plugin_use_case::Interface>(const Deps&)>;

// Builds the connector's use case. The connector part of the build sets it once at process start,
// before any container builds the HTTP graph, so that this skeleton serves any connector.
extern PluginUseCaseProvider providePluginUseCase;

// Owns every component it builds; consumers borrow them (references) for no longer than the
// container lives. The broker connection alone is shared: the log shipping output, which lives
// in the process-wide logger, keeps publishing on it.
class Container {
 public:
  // `cfg` and `logger` must outlive the container and the components it builds.
  Container(config::Config& cfg,
            std::shared_ptr<zeduve::tools::logging::system_logger::SystemLogger> logger);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The HTTP server with the whole request-serving graph behind it. Aborts with
  // "... is nil!" when the use-case hook was not set: a build defect.
  api::http::Server& HttpServer();
  // The registration service, on the discovery client the storage client uses; heartbeat 30 s.
  zeduve::tools::remote::discovery_service::Interface& DiscoveryService();
  // The shared broker connection, dialled at the first successful call. A failed dial is
  // "di - provideRabbit Dial failed: di provideRabbit Dial failed: <cause>" and is tried again at
  // the next call.
  base::Result<std::shared_ptr<zeduve::tools::rabbitmq::Connection>> Rabbit();

  // The outbound HTTP client: request records (successful heartbeats left out) and trace
  // injection.
  zeduve::tools::remote::HTTPClientService& HTTPClientService();
  zeduve::tools::remote::discovery_client::Interface& DiscoveryClient();
  zeduve::tools::remote::storage_client::Interface& StorageClient();
  internal::plugin_use_case::Interface& PluginUseCase();

  // The consumer server on the broker connection; this service registers it but never asks for
  // it. (The logger's broker output makes its own publisher, see cmd/run.cpp.) Never null.
  base::Result<zeduve::tools::rabbitmq::Server*> RabbitServer();

 private:
  config::Config& cfg_;
  std::shared_ptr<zeduve::tools::logging::system_logger::SystemLogger> logger_;

  // In the order of their dependencies: each borrows only from those above it, and members are
  // destroyed bottom-up, so a component always goes before what it borrows.
  std::unique_ptr<zeduve::tools::remote::HTTPClientService> http_client_service_;
  std::unique_ptr<zeduve::tools::remote::discovery_client::Interface> discovery_client_;
  std::unique_ptr<zeduve::tools::remote::storage_client::Interface> storage_client_;
  std::unique_ptr<internal::plugin_use_case::Interface> plugin_use_case_;
  std::unique_ptr<api::http::Handlers> http_handlers_;
  std::unique_ptr<api::http::Server> http_server_;
  std::unique_ptr<zeduve::tools::remote::discovery_service::Interface> discovery_service_;
  std::shared_ptr<zeduve::tools::rabbitmq::Connection> rabbit_;
  std::unique_ptr<zeduve::tools::rabbitmq::Router> rabbit_router_;
  std::unique_ptr<zeduve::tools::rabbitmq::Server> rabbit_server_;
};

// A container over the process-wide configuration record and system logger.
std::unique_ptr<Container> MakeInjector();

}  // namespace internal::di
