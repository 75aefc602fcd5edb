#include "internal/di/injector.h"

#include <string>

#include "api/amqp/providers.h"
#include "api/http/router.h"
#include "base/dependencies.h"
#include "internal/remote/discovery-client/discovery_client.h"
#include "internal/remote/storage-client/storage_client.h"

namespace internal::di {

namespace remote = zeduve::tools::remote;
namespace rabbitmq = zeduve::tools::rabbitmq;

PluginUseCaseProvider providePluginUseCase;

namespace {

// The dial settings come from the configuration record as separate fields rather than one
// "amqp://user:password@host/vhost" text, so that a password or virtual host holding "/", "?" or
// "#" still reaches the broker intact and the password never appears in an address or an error.
base::Result<std::shared_ptr<rabbitmq::BrokerConnection>> dialRabbit(
    const config::RabbitMQConfig& settings) {
  auto dial = rabbitmq::DialConfigFromSettings(settings.User, settings.Password, settings.Host,
                                               settings.Port, settings.VHost);
  if (!dial) return base::Fail(base::Wrap(dial.error(), "di provideRabbit Dial failed"));
  dial->Heartbeat = std::chrono::seconds(10);
  auto connection = rabbitmq::BrokerConnection::Dial(*dial);
  if (!connection)
    return base::Fail(base::Wrap(connection.error(), "di provideRabbit Dial failed"));
  return connection;
}

}  // namespace

Container::Container(config::Config& cfg,
                     std::shared_ptr<zeduve::tools::logging::system_logger::SystemLogger> logger)
    : cfg_(cfg), logger_(std::move(logger)) {}

api::http::Server& Container::HttpServer() {
  if (!http_server_) {
    http_handlers_ = std::make_unique<api::http::Handlers>(PluginUseCase());
    http_server_ = api::http::NewServer(api::http::NewRouter(http_handlers_->deps()));
  }
  return *http_server_;
}

remote::discovery_service::Interface& Container::DiscoveryService() {
  if (!discovery_service_) {
    discovery_service_ = remote::discovery_service::NewService(
        &DiscoveryClient(), remote::discovery_service::kHeartbeatInterval,
        {remote::discovery_service::ServiceWithLogger(logger_)});
  }
  return *discovery_service_;
}

base::Result<std::shared_ptr<rabbitmq::Connection>> Container::Rabbit() {
  if (!rabbit_) {
    const config::RabbitMQConfig settings = cfg_.RabbitMQ;
    auto live = dialRabbit(settings);
    if (!live) return base::Fail(base::Wrap(live.error(), "di - provideRabbit Dial failed"));
    rabbit_ = rabbitmq::NewConnection(
        *live, [settings] { return dialRabbit(settings); },
        rabbitmq::ConnectionWithLogger(logger_));
  }
  return rabbit_;
}

remote::HTTPClientService& Container::HTTPClientService() {
  if (!http_client_service_) {
    http_client_service_ = remote::NewHTTPClientService(
        remote::WithLogger({
            .Logger = logger_,
            .Formatter = remote::ClientRequestFormatter,
            .SkipPaths = {.OKStatus = {remote::discovery_client::HeartbeatPath(
                              config::ServiceName)}},
            .WithResponse = cfg_.Log.WithResponse,
        }),
        remote::WithTraceInjection());
  }
  return *http_client_service_;
}

remote::discovery_client::Interface& Container::DiscoveryClient() {
  if (!discovery_client_) {
    discovery_client_ =
        internal::remote::discovery_client::NewClient(&HTTPClientService(), cfg_, logger_);
  }
  return *discovery_client_;
}

remote::storage_client::Interface& Container::StorageClient() {
  if (!storage_client_) {
    storage_client_ = internal::remote::storage_client::NewClient(&HTTPClientService(),
                                                                  &DiscoveryClient(), logger_);
  }
  return *storage_client_;
}

internal::plugin_use_case::Interface& Container::PluginUseCase() {
  if (!plugin_use_case_) {
    base::RequireDependencies("di Container",
                              {{"providePluginUseCase", providePluginUseCase != nullptr}});
    plugin_use_case_ = providePluginUseCase(
        Deps{.StorageClient = &StorageClient(), .HttpService = &HTTPClientService()});
    base::RequireDependencies("di Container", {{"plugin use case", plugin_use_case_ != nullptr}});
  }
  return *plugin_use_case_;
}

// Every connector's skeleton offers it; this one takes no broker commands (docs/ARCHITECTURE.md).
base::Result<rabbitmq::Server*> Container::RabbitServer() {
  if (!rabbit_server_) {
    auto connection = Rabbit();
    if (!connection) return base::Fail(connection.error());
    if (!rabbit_router_) rabbit_router_ = api::amqp::ProvideRabbitRouter();
    rabbit_server_ = api::amqp::ProvideRabbitServer(*connection, *rabbit_router_);
  }
  return rabbit_server_.get();
}

std::unique_ptr<Container> MakeInjector() {
  return std::make_unique<Container>(config::Get(),
                                     zeduve::tools::logging::system_logger::GetSystemLogger());
}

}  // namespace internal::di
