#include "internal/ruzovezu-vod/plugin-service/plugin_service.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/base64.h"
#include "base/dependencies.h"
#include "internal/ruzovezu-vod/plugin-service/key_folder.h"
#include "internal/services/operational-metrics/operational_metrics.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/remote/io.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace internal::ruzovezu_vod::plugin_service {

namespace {

using namespace std::chrono_literals;
using zeduve::tools::types::GetFieldValue;
namespace server_errors = zeduve::tools::server_errors;
namespace storage = zeduve::tools::remote::storage_client;
namespace operational_metrics = internal::services::operational_metrics;

// Loads read whole tables: the driver of a load may dial, and its operations may run, for a day.
constexpr auto kLoadLimit = std::chrono::hours(24);
// A load's connection stays quiet while the platform digests a chunk: keep-alive pings keep
// middleboxes from dropping it, but only while a call is active.
constexpr ydb::KeepAlive kLoadKeepAlive{
    .time = 600s, .timeout = 20s, .permit_without_calls = false};

const std::unordered_map<std::string_view, ColumnType>& baseTypes() {
  static const auto* table = new std::unordered_map<std::string_view, ColumnType>{
      {"Int8", ColumnType::ColumnTypeNumber},      {"Int16", ColumnType::ColumnTypeNumber},
      {"Int32", ColumnType::ColumnTypeNumber},     {"Int64", ColumnType::ColumnTypeNumber},
      {"Uint8", ColumnType::ColumnTypeNumber},     {"Uint16", ColumnType::ColumnTypeNumber},
      {"Uint32", ColumnType::ColumnTypeNumber},    {"Uint64", ColumnType::ColumnTypeNumber},
      {"Float", ColumnType::ColumnTypeNumber},     {"Double", ColumnType::ColumnTypeNumber},
      {"Decimal", ColumnType::ColumnTypeNumber},   {"DyNumber", ColumnType::ColumnTypeNumber},
      {"Interval", ColumnType::ColumnTypeNumber},  {"Interval64", ColumnType::ColumnTypeNumber},
      {"Date", ColumnType::ColumnTypeDate},        {"Timestamp", ColumnType::ColumnTypeDate},
      {"TzTimestamp", ColumnType::ColumnTypeDate}, {"Datetime", ColumnType::ColumnTypeDate},
      {"TzDate", ColumnType::ColumnTypeDate},      {"TzDatetime", ColumnType::ColumnTypeDate},
      {"Date32", ColumnType::ColumnTypeDate},      {"Datetime64", ColumnType::ColumnTypeDate},
      {"Timestamp64", ColumnType::ColumnTypeDate}, {"Bool", ColumnType::ColumnTypeBoolean},
  };
  return *table;
}

bool excluded(std::string_view type_text) {
  return type_text == "Json" || type_text == "JsonDocument" || type_text == "Yson";
}

// The stamp of a connection attempt's key folder and file: the current Unix time in seconds.
std::string timeStamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("cannot read {} (ydb.ca_file)", path));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a request authenticates: its scheme and credentials. In key-file mode the key's content
// is fetched for every request (it is part of what a kept driver is found by) and written to a
// key folder only when a driver is opened.
struct Credentials {
  std::string scheme = "grpc";
  std::string login;
  std::string password;
  std::optional<std::string> key;  // the service-account key file's content
  std::string ca_pem;              // key-file mode: ydb.ca_file's certificates
  std::string stamp;               // key-file mode: the time of the attempt, naming its folder

  // What a kept driver of `kind` to `target` is found by.
  ydb::PoolKey Key(std::string_view kind, const std::string& target,
                   const std::string& iam_endpoint) const {
    if (!key) return ydb::PoolKey::Of({kind, target, "static", login, password});
    return ydb::PoolKey::Of({kind, target, "key", *key, iam_endpoint, ca_pem});
  }

  // The driver options of these credentials; in key-file mode the key is written into `folder`,
  // which holds it until the driver has opened.
  base::Result<std::vector<ydb::Option>> Options(const std::string& iam_endpoint,
                                                 std::optional<KeyFolder>& folder) const {
    if (!key) return std::vector<ydb::Option>{ydb::WithStaticCredentials(login, password)};
    auto created = KeyFolder::Create(stamp);
    if (!created) return base::Fail(created.error());
    auto key_path = created->WriteKey(stamp, *key);
    if (!key_path) return base::Fail(key_path.error());
    folder.emplace(std::move(*created));
    std::vector<ydb::Option> options{ydb::WithServiceAccountKeyFile(*key_path, iam_endpoint)};
    if (!ca_pem.empty()) options.push_back(ydb::WithCertificatesFromPem(ca_pem));
    return options;
  }
};

// Records a connection attempt in the operational metrics.
template <class Attempt>
auto timed(const base::Context& ctx, Attempt attempt) {
  operational_metrics::YdbTimer timer(operational_metrics::YdbOperation::kConnect, ctx);
  auto result = attempt();
  timer.Done(result ? base::Error() : result.error());
  return result;
}

class PluginService final : public Interface {
 public:
  PluginService(storage::Interface& storage_client, YdbSettings settings,
                std::shared_ptr<zeduve::tools::Logger> logger)
      : storage_client_(storage_client),
        settings_(std::move(settings)),
        logger_(std::move(logger)),
        pool_(std::make_shared<ydb::DriverPool>(settings_.pool)) {
    operational_metrics::SetDriverPoolSource([pool = std::weak_ptr(pool_)] {
      auto alive = pool.lock();
      return alive ? alive->stats() : ydb::DriverPool::Stats{};
    });
  }

  base::Error CloseConnect(Connection& connection) override {
    return base::Wrap(connection.lease.Release(),
                      "module_service moduleService CloseConnect Close failed");
  }

  base::Result<Connection> Connect(const base::Context& ctx, const Fields& fields) override {
    return timed(ctx, [&] { return connect(ctx, fields); });
  }

  base::Result<ydb::DriverPool::Lease> YDBConnect(const base::Context& ctx,
                                                  const Fields& fields) override {
    return timed(ctx, [&] { return ydbConnect(ctx, fields); });
  }

 private:
  base::Result<Connection> connect(const base::Context& ctx, const Fields& fields) {
    auto credentials = prepareCredentials(fields);
    if (!credentials) return base::Fail(credentials.error());
    const std::string target = address(fields, credentials->scheme);
    const ydb::PoolKey key = credentials->Key("sql", target, settings_.iam_endpoint);
    auto open = [&]() -> base::Result<ydb::DriverPool::Connection> {
      return openSql(ctx, target, *credentials);
    };
    // A kept driver whose server no longer takes it (restarted, or the password changed) is
    // replaced once by a new one: the request answers what a new connection would.
    for (bool may_retry = true;; may_retry = false) {
      auto lease = pool_->Acquire(key, open);
      if (!lease) return base::Fail(lease.error());
      Connection connection{std::move(*lease)};
      // The ping has no deadline of its own but ends with the request: a server that never
      // answers must not hold a thread after the client went away or the service began to stop.
      base::Error ping = connection.db().Ping(ctx);
      if (!ping) return connection;

      // The answer says only that the connection failed; the log keeps why.
      logger_->WarningfWithCtx(ctx, "plugin_service pluginService connect Ping failed: {}", ping);
      const bool reused = connection.lease.reused();
      // A ping cut short by the request's end says nothing about the connection: it goes back to
      // the pool (a driver that did break is told apart by its calls' failures, and retired).
      if (!ctx.Done()) connection.lease.Discard();
      base::Error close_error = CloseConnect(connection);
      if (reused && may_retry && !ctx.Done()) {
        pool_->Forget(key);
        continue;
      }
      if (close_error) {
        logger_->ErrorfWithCtx(ctx, "plugin_service pluginService connect CloseConnect failed: {}",
                               close_error);
      }
      return base::Fail(server_errors::NewBadRequestError("connect failed", close_error));
    }
  }

  // A new driver for SQL work and the handle made from it.
  base::Result<ydb::DriverPool::Connection> openSql(const base::Context& ctx,
                                                    const std::string& target,
                                                    const Credentials& credentials) {
    std::optional<KeyFolder> key_folder;
    auto credential_options = credentials.Options(settings_.iam_endpoint, key_folder);
    if (!credential_options) return base::Fail(credential_options.error());
    std::vector<ydb::Option> options{ydb::WithRetriesDisabled(), ydb::WithSingleConnection()};
    options.insert(options.end(), credential_options->begin(), credential_options->end());

    auto driver = ydb::Driver::Open(ctx, target, options);
    if (!driver) {
      // Why (refused, no such host, timed out) is for the operator; the caller gets the error.
      logger_->WarningfWithCtx(ctx, "plugin_service pluginService connect Open failed: {}",
                               driver.error());
      return base::Fail(driver.error());
    }
    auto connector = ydb::Connector::New(*driver);
    if (!connector) {
      (void)(*driver)->Close(ctx);
      return base::Fail(connector.error());
    }
    return ydb::DriverPool::Connection{*driver, ydb::Db::Open(**connector)};
  }

  base::Result<ydb::DriverPool::Lease> ydbConnect(const base::Context& ctx, const Fields& fields) {
    const base::Context load_ctx = ydb::WithOperationTimeout(ctx, kLoadLimit);
    auto credentials = prepareCredentials(fields);
    if (!credentials) return base::Fail(credentials.error());
    const std::string target = address(fields, credentials->scheme);
    auto lease = pool_->Acquire(
        credentials->Key("load", target, settings_.iam_endpoint),
        [&]() -> base::Result<ydb::DriverPool::Connection> {
          std::optional<KeyFolder> key_folder;
          auto credential_options = credentials->Options(settings_.iam_endpoint, key_folder);
          if (!credential_options) return base::Fail(credential_options.error());
          std::vector<ydb::Option> options{
              ydb::WithRetriesDisabled(),
              ydb::WithSingleConnection(),
              ydb::WithDialTimeout(kLoadLimit),
              ydb::Combine({ydb::WithKeepAlive(kLoadKeepAlive), ydb::WithCancelAfter(kLoadLimit)}),
          };
          options.insert(options.end(), credential_options->begin(), credential_options->end());
          auto driver = ydb::Driver::Open(load_ctx, target, options);
          if (!driver) return base::Fail(driver.error());
          return ydb::DriverPool::Connection{*driver, nullptr};
        });
    if (lease) return lease;
    logger_->WarningfWithCtx(ctx, "plugin_service pluginService YDBConnect Open failed: {}",
                             lease.error());
    return base::Fail(server_errors::NewBadRequestError("bad credentials"));
  }

 public:
  std::string GetDSN(const Fields& fields) override {
    std::string scheme = "grpc";
    std::optional<std::string> content;
    if (const std::string file = GetFieldValue(fields, "file"); !file.empty()) {
      auto download = fetchKeyFile(file);
      if (download) {
        scheme = "grpcs";
        auto& stream = *download->stream;
        content = readToEnd(stream);
        stream.Close();
      }
    }
    boost::json::object dsn;
    dsn["address"] = address(fields, scheme);
    dsn["username"] = GetFieldValue(fields, "login");
    dsn["password"] = GetFieldValue(fields, "password");
    if (content && !content->empty()) dsn["file"] = base::Base64Encode(*content);
    return boost::json::serialize(dsn);
  }

  ColumnType DetectBaseType(std::string_view type_text) const override {
    const auto& table = baseTypes();
    auto found = table.find(type_text);
    return found == table.end() ? ColumnType::ColumnTypeString : found->second;
  }

  bool ExcludeType(std::string_view type_text) const override { return excluded(type_text); }

  std::string PrepareSql(const Fields& query_fields) const override {
    std::string query = GetFieldValue(query_fields, "sql");
    while (!query.empty() && query.back() == ';') query.pop_back();
    return query;
  }

  std::string Subquery(std::string_view query) const override {
    // A line comment at the end of the query would swallow the closing parenthesis: it ends at
    // a line break. Queries without one keep the plain form.
    const std::string_view close = query.find("--") == std::string_view::npos ? ")" : "\n)";
    return fmt::format("({}{} t ", query, close);
  }

 private:
  // The file storage is asked with a context of its own: the key belongs to the connection
  // fields, not to the platform user of the request.
  base::Result<storage::Download> fetchKeyFile(const std::string& name) {
    return storage_client_.GetFromStorage(base::Context::Background(), name, false);
  }

  // What could be read; a read error keeps the bytes before it.
  static std::string readToEnd(zeduve::tools::remote::Reader& reader) {
    std::string out;
    char buffer[8192];
    for (;;) {
      auto n = reader.Read(buffer, sizeof buffer);
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }

  base::Result<Credentials> prepareCredentials(const Fields& fields) {
    Credentials credentials;
    const std::string file = GetFieldValue(fields, "file");
    if (file.empty()) {
      credentials.login = GetFieldValue(fields, "login");
      credentials.password = GetFieldValue(fields, "password");
      return credentials;
    }

    credentials.stamp = timeStamp();
    auto download = fetchKeyFile(file);
    if (!download) {
      std::fputs(fmt::format("plugin_service pluginService Connect GetFromStorage failed: {}\n",
                             download.error())
                     .c_str(),
                 stderr);
      return base::Fail(download.error());
    }
    auto& stream = *download->stream;
    auto key = zeduve::tools::remote::ReadAll(stream);
    stream.Close();
    if (!key) return base::Fail(base::Wrap(key.error(), "read key file " + file));
    credentials.key = std::move(*key);
    credentials.scheme = "grpcs";
    if (!settings_.ca_file.empty()) {
      auto pem = readFile(settings_.ca_file);
      if (!pem) return base::Fail(pem.error());
      credentials.ca_pem = std::move(*pem);
    }
    return credentials;
  }

  storage::Interface& storage_client_;
  YdbSettings settings_;
  std::shared_ptr<zeduve::tools::Logger> logger_;
  // Shared with the metrics' source, which must not outlive it.
  std::shared_ptr<ydb::DriverPool> pool_;
};

}  // namespace

std::string address(const Fields& fields, std::string_view scheme) {
  boost::urls::encoding_opts query_component;
  query_component.space_as_plus = true;
  const std::string database = GetFieldValue(fields, "database");
  return fmt::format("{}://{}:{}/{}", scheme, GetFieldValue(fields, "host"),
                     GetFieldValue(fields, "port"),
                     boost::urls::encode(database, boost::urls::unreserved_chars, query_component));
}

std::unique_ptr<Interface> NewPluginService(storage::Interface* storage_client,
                                            YdbSettings settings,
                                            std::shared_ptr<zeduve::tools::Logger> logger) {
  base::RequireDependencies("plugin_service NewPluginService",
                            {{"storage client", storage_client != nullptr}});
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_unique<PluginService>(*storage_client, std::move(settings), std::move(logger));
}

}  // namespace internal::ruzovezu_vod::plugin_service
