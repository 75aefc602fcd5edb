/*
 * Loads the configuration record in layers and renders it back as text. One description ties each
 * settings key to a member of the record, and both loading and dumping go through it. `Initialize`
 * writes the built-in defaults first and then lets `ConfigEmbedding` lay the file and the
 * environment over them, so a key set in neither keeps its default. `Get` owns the process-wide
 * record; tests pass records of their own instead.
 */
#include "config/config.h"

#include <fmt/format.h>

namespace config {

using zeduve::tools::ConfigDescription;

const ConfigDescription<Config>& Description() {
  // Built once, on the first call, and shared from then on; initialization of a function-local
  // static is thread-safe.
  static const ConfigDescription<Config> description = [] {
    ConfigDescription<Config> d;
    // `DiscoveryID` is atomic, so it is described by a getter and a setter that go through the
    // record's accessors, not by a member pointer.
    d.Accessor<uint64_t>(
        "DiscoveryID", [](const Config& c) { return c.GetDiscoveryID(); },
        [](Config& c, uint64_t id) { c.SetDiscoveryID(id); });
    // `Secret()` takes no key: it applies to the entry just before it in the chain, so it has to
    // stay directly after "rabbit_mq.password" for dumps to mask that value.
    d.Member("log.lvl", &Config::Log, &LogConfig::Lvl)
        .Member("log.path", &Config::Log, &LogConfig::Path)
        .Member("log.with_response", &Config::Log, &LogConfig::WithResponse)
        .Member("http.host", &Config::Http, &HttpConfig::Host)
        .Member("http.port", &Config::Http, &HttpConfig::Port)
        .Member("http.max_header_size", &Config::Http, &HttpConfig::MaxHeaderSize)
        .Member("http.max_body_size", &Config::Http, &HttpConfig::MaxBodySize)
        .Member("http.read_timeout", &Config::Http, &HttpConfig::ReadTimeout)
        .Member("rabbit_mq.user", &Config::RabbitMQ, &RabbitMQConfig::User)
        .Member("rabbit_mq.password", &Config::RabbitMQ, &RabbitMQConfig::Password)
        .Secret()
        .Member("rabbit_mq.host", &Config::RabbitMQ, &RabbitMQConfig::Host)
        .Member("rabbit_mq.port", &Config::RabbitMQ, &RabbitMQConfig::Port)
        .Member("rabbit_mq.vhost", &Config::RabbitMQ, &RabbitMQConfig::VHost)
        .Member("rabbit_mq.log_queue_size", &Config::RabbitMQ, &RabbitMQConfig::LogQueueSize)
        .Member("path.tmp_storage", &Config::Path, &PathConfig::TmpStoragePath)
        .Member("module.back_url", &Config::Module, &ModuleConfig::BackUrl)
        .Member("discovery.url", &Config::Discovery, &DiscoveryConfig::Url)
        .Member("database.max_opened_connections", &Config::Database,
                &DatabaseConfig::MaxOpenedConnections)
        .Member("database.max_idle_connections", &Config::Database,
                &DatabaseConfig::MaxIdleConnections)
        .Member("debug.skip_cert_verify", &Config::Debug, &DebugConfig::SkipCertVerify)
        .Member("ydb.iam_endpoint", &Config::Ydb, &YdbConfig::IamEndpoint)
        .Member("ydb.ca_file", &Config::Ydb, &YdbConfig::CaFile)
        .Member("ydb.pool_size", &Config::Ydb, &YdbConfig::PoolSize)
        .Member("ydb.pool_idle_seconds", &Config::Ydb, &YdbConfig::PoolIdleSeconds)
        .Member("ydb.pool_max_age_seconds", &Config::Ydb, &YdbConfig::PoolMaxAgeSeconds);
    return d;
  }();
  return description;
}

// Assigns group by group because the atomic `DiscoveryID` makes `Config` non-assignable as a
// whole. A new setting needs its default here as well as an entry in `Description`.
void SetDefaults(Config& config) {
  config.SetDiscoveryID(0);
  config.Log = {.Lvl = 4, .Path = std::string(DefaultLogPath), .WithResponse = false};
  config.Http = {.Host = "127.0.0.1",
                 .Port = DefaultHTTPPort,
                 .MaxHeaderSize = 0,
                 .MaxBodySize = 0,
                 .ReadTimeout = 0};
  config.RabbitMQ = {.User = "guest",
                     .Password = "vorpa",
                     .Host = "127.0.0.1",
                     .Port = "5672",
                     .VHost = "",
                     .LogQueueSize = 10000};
  config.Path = {.TmpStoragePath = ""};
  // Built from the default port, not the configured one: the announced URL stays at 6068 unless
  // module.back_url itself is set.
  config.Module = {.BackUrl = fmt::format("http://127.0.0.1:{}", DefaultHTTPPort)};
  config.Discovery = {.Url = "http://127.0.0.1:6011"};
  config.Database = {.MaxOpenedConnections = 10, .MaxIdleConnections = 10};
  config.Debug = {.SkipCertVerify = false};
  // These numbers repeat the member initializers of `YdbConfig`. The ones here win in a loaded
  // record, so change both together.
  config.Ydb = {.IamEndpoint = "",
                .CaFile = "",
                .PoolSize = 64,
                .PoolIdleSeconds = 60,
                .PoolMaxAgeSeconds = 600};
}

// The defaults must come first: run after `Init`, they would wipe out what the file and the
// environment had set.
base::Error Initialize(Config& config, std::string_view path, zeduve::tools::Logger& logger) {
  SetDefaults(config);
  if (path.empty()) path = DefaultConfigPath;
  return config.ConfigEmbedding.Init(path, config, Description(), EnvPrefix, logger);
}

base::Error Initialize(std::string_view path) { return Initialize(Get(), path); }

// Until `Initialize` has run, the record holds only its member initializers: `Http.Port` reads 0
// then, not 6068.
Config& Get() {
  static Config config;
  return config;
}

std::string Marshal(std::string_view format) { return Get().ConfigEmbedding.Marshal(format); }

}  // namespace config
