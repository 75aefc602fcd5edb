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

// How one connection attempt authenticates: its scheme, the driver options of its credentials
// and, in key-file mode, the folder that holds the key until the driver has opened.
struct Credentials {
  std::string scheme = "grpc";
  std::vector<ydb::Option> options;
  std::optional<KeyFolder> key_folder;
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
  PluginService(std::shared_ptr<storage::Interface> storage_client, YdbSettings settings,
                std::shared_ptr<zeduve::tools::Logger> logger)
      : storage_client_(std::move(storage_client)),
        settings_(std::move(settings)),
        logger_(std::move(logger)) {}

  base::Error CloseConnect(ydb::Db* db) override {
    if (db == nullptr) return {};
    return base::Wrap(db->Close(), "module_service moduleService CloseConnect Close failed");
  }

  base::Result<Connection> Connect(const base::Context& ctx, const Fields& fields) override {
    return timed(ctx, [&] { return connect(ctx, fields); });
  }

  base::Result<std::shared_ptr<ydb::Driver>> YDBConnect(const base::Context& ctx,
                                                        const Fields& fields) override {
    return timed(ctx, [&] { return ydbConnect(ctx, fields); });
  }

 private:
  base::Result<Connection> connect(const base::Context& ctx, const Fields& fields) {
    auto credentials = prepareCredentials(fields);
    if (!credentials) return base::Fail(credentials.error());
    std::vector<ydb::Option> options{ydb::WithRetriesDisabled(), ydb::WithSingleConnection()};
    options.insert(options.end(), credentials->options.begin(), credentials->options.end());

    auto driver = ydb::Driver::Open(ctx, address(fields, credentials->scheme), options);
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
    Connection connection{ydb::Db::Open(**connector), *driver};

    // The ping has no deadline of its own but ends with the request: a server that never answers
    // must not hold a thread after the client went away or the service began to stop.
    base::Error ping = connection.db->Ping(ctx);
    if (!ping) return connection;

    // The answer says only that the connection failed; the log keeps why.
    logger_->WarningfWithCtx(ctx, "plugin_service pluginService connect Ping failed: {}", ping);
    base::Error close_error = CloseConnect(connection.db.get());
    (void)connection.driver->Close(ctx);
    if (close_error) {
      logger_->ErrorfWithCtx(ctx, "plugin_service pluginService connect CloseConnect failed: {}",
                             close_error);
    }
    return base::Fail(server_errors::NewBadRequestError("connect failed", close_error));
  }

  base::Result<std::shared_ptr<ydb::Driver>> ydbConnect(const base::Context& ctx,
                                                        const Fields& fields) {
    const base::Context load_ctx = ydb::WithOperationTimeout(ctx, kLoadLimit);
    auto credentials = prepareCredentials(fields);
    if (!credentials) return base::Fail(credentials.error());
    std::vector<ydb::Option> options{
        ydb::WithRetriesDisabled(),
        ydb::WithSingleConnection(),
        ydb::WithDialTimeout(kLoadLimit),
        ydb::Combine({ydb::WithKeepAlive(kLoadKeepAlive), ydb::WithCancelAfter(kLoadLimit)}),
    };
    options.insert(options.end(), credentials->options.begin(), credentials->options.end());

    auto driver = ydb::Driver::Open(load_ctx, address(fields, credentials->scheme), options);
    if (driver) return *driver;
    logger_->WarningfWithCtx(ctx, "plugin_service pluginService YDBConnect Open failed: {}",
                             driver.error());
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
        auto& stream = *download->Stream;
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
    return storage_client_->GetFromStorage(base::Context::Background(), name, false);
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
      credentials.options.push_back(ydb::WithStaticCredentials(GetFieldValue(fields, "login"),
                                                               GetFieldValue(fields, "password")));
      return credentials;
    }

    const std::string stamp = timeStamp();
    auto download = fetchKeyFile(file);
    if (!download) {
      std::fputs(fmt::format("plugin_service pluginService Connect GetFromStorage failed: {}\n",
                             download.error())
                     .c_str(),
                 stderr);
      return base::Fail(download.error());
    }
    auto& stream = *download->Stream;
    auto key = zeduve::tools::remote::ReadAll(stream);
    stream.Close();
    if (!key) return base::Fail(base::Wrap(key.error(), "read key file " + file));

    auto folder = KeyFolder::Create(stamp);
    if (!folder) return base::Fail(folder.error());
    auto key_path = folder->WriteKey(stamp, *key);
    if (!key_path) return base::Fail(key_path.error());
    credentials.key_folder.emplace(std::move(*folder));

    credentials.scheme = "grpcs";
    credentials.options.push_back(
        ydb::WithServiceAccountKeyFile(*key_path, settings_.iam_endpoint));
    if (!settings_.ca_file.empty()) {
      auto pem = readFile(settings_.ca_file);
      if (!pem) return base::Fail(pem.error());
      credentials.options.push_back(ydb::WithCertificatesFromPem(std::move(*pem)));
    }
    return credentials;
  }

  std::shared_ptr<storage::Interface> storage_client_;
  YdbSettings settings_;
  std::shared_ptr<zeduve::tools::Logger> logger_;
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

std::shared_ptr<Interface> NewPluginService(std::shared_ptr<storage::Interface> storage_client,
                                            YdbSettings settings,
                                            std::shared_ptr<zeduve::tools::Logger> logger) {
  base::RequireDependencies("plugin_service NewPluginService",
                            {{"storage client", storage_client != nullptr}});
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_shared<PluginService>(std::move(storage_client), std::move(settings),
                                         std::move(logger));
}

}  // namespace internal::ruzovezu_vod::plugin_service
