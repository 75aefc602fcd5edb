// The service's configuration record, its identity constants and its loading.
//
// The record is filled once at start-up from the built-in defaults, the configuration file (JSON,
// or YAML when the extension says so) and KORVANE_PLUGIN_YDB_* environment variables, and is
// read-only afterwards, except `DiscoveryID`, which registration writes at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zeduve/tools/config_embedding.h"

namespace config {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
inline constexpr std::string_view DefaultConfigPath =
    "/etc/korvane/platform/plugins/ruzovezu-vod/config.json";
inline constexpr std::string_view EnvPrefix = "korvane_plugin_ydb";
inline constexpr std::string_view ServiceName = "ruzovezu-vod";
inline constexpr std::string_view ServiceDisplayName = "Ruzovezu-vod";
inline constexpr std::string_view ServiceType = "plugin_sql";
inline constexpr std::string_view ConnectorKey = "database_ydb";
inline constexpr uint32_t DefaultHTTPPort = 6068;
inline constexpr std::string_view DefaultLogPath = "/tmp/platform/ruzovezu-vod.log";
// NOLINTEND(readability-identifier-naming)

// The settings records. Operators know their members by the platform's names; each member's
// comment names its settings key.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LogConfig {
  uint32_t Lvl = 4;           // log.lvl
  std::string Path;           // log.path
  bool WithResponse = false;  // log.with_response
};

struct HttpConfig {
  std::string Host;           // http.host
  uint32_t Port = 0;          // http.port
  int64_t MaxHeaderSize = 0;  // http.max_header_size, MiB; 0: 1 MiB
  int64_t MaxBodySize = 0;    // http.max_body_size, MiB; 0: 64 MiB
  int64_t ReadTimeout = 0;    // http.read_timeout, seconds; 0: none
};

struct RabbitMQConfig {
  std::string User;           // rabbit_mq.user
  std::string Password;       // rabbit_mq.password (masked in dumps)
  std::string Host;           // rabbit_mq.host
  std::string Port;           // rabbit_mq.port, as text
  std::string VHost;          // rabbit_mq.vhost
  uint32_t LogQueueSize = 0;  // rabbit_mq.log_queue_size: records waiting to be shipped
};

struct PathConfig {
  std::string TmpStoragePath;  // path.tmp_storage
};

struct ModuleConfig {
  std::string BackUrl;  // module.back_url
};

struct DiscoveryConfig {
  std::string Url;  // discovery.url
};

struct DatabaseConfig {
  int64_t MaxOpenedConnections = 0;  // database.max_opened_connections
  int64_t MaxIdleConnections = 0;    // database.max_idle_connections
};

struct DebugConfig {
  bool SkipCertVerify = false;  // debug.skip_cert_verify
};

struct YdbConfig {
  std::string IamEndpoint;          // ydb.iam_endpoint: token exchange for key-file credentials
  std::string CaFile;               // ydb.ca_file: extra trusted CA certificates (PEM)
  int64_t PoolSize = 64;            // ydb.pool_size: drivers kept open between requests
  int64_t PoolIdleSeconds = 60;     // ydb.pool_idle_seconds: closed after this long unused; 0: off
  int64_t PoolMaxAgeSeconds = 600;  // ydb.pool_max_age_seconds: retired once idle after this
};

struct Config {
  zeduve::tools::ConfigEmbedding ConfigEmbedding;
  // Written by registration, read by deregistration; use the accessors.
  std::atomic<uint64_t> DiscoveryID{0};
  LogConfig Log;
  HttpConfig Http;
  RabbitMQConfig RabbitMQ;
  PathConfig Path;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
  DatabaseConfig Database;
  DebugConfig Debug;
  YdbConfig Ydb;

  uint64_t GetDiscoveryID() const { return DiscoveryID.load(std::memory_order_acquire); }
  void SetDiscoveryID(uint64_t id) { DiscoveryID.store(id, std::memory_order_release); }
};
// NOLINTEND(readability-identifier-naming)

// The settings of `Config`, in declaration order.
const zeduve::tools::ConfigDescription<Config>& Description();

// Assigns the built-in defaults to every member (module.back_url from DefaultHTTPPort).
void SetDefaults(Config& config);

// Loads the process-wide record: defaults, then the file at `path` (DefaultConfigPath when empty),
// then the environment. File problems are logged to standard error and the defaults stay. A value
// that does not convert is returned as "tools ConfigEmbedding Init Unmarshal failed: <cause>": the
// caller prints it on standard error and exits with a non-zero status. Call once, on the main
// thread, before anything reads the record.
base::Error Initialize(std::string_view path);
// The same on a given record (tests).
base::Error Initialize(Config& config, std::string_view path,
                       zeduve::tools::Logger& logger = *zeduve::tools::FallbackLogger());

// The process-wide record.
Config& Get();

// The process-wide record rendered for `echo`: "env", "yaml", anything else JSON.
std::string Marshal(std::string_view format);

}  // namespace config
