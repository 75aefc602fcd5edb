// The connection service of the YDB connector: turns a request's connection fields into an open
// YDB connection, and holds what the connector's operations share about YDB types and query
// texts.
//
// Credentials come from the fields: a non-empty "file" names a service-account key file in the
// platform's file storage (TLS, "grpcs"), otherwise "login" and "password" are static credentials
// over plain gRPC. Connections come from a driver pool: a request whose connection inputs (the
// address, the database, the credentials or the key file's content with the IAM endpoint and the
// trusted certificates, and the kind of driver) equal an earlier one's gets that request's driver,
// kept open, instead of setting one up; the key file is still fetched and the connection still
// pinged on every request, so what a request answers does not depend on the pool.
//
// The service is shared by all requests and safe for concurrent use: its tables are read-only,
// the pool is thread-safe, and every call works on its own lease and its own temporary folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ydb/driver.h"
#include "ydb/driver_pool.h"
#include "ydb/sql.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"
#include "zeduve/tools/types/info.h"

namespace internal::ruzovezu_vod::plugin_service {

using zeduve::tools::types::ColumnType;
using zeduve::tools::types::FieldValue;
using Fields = std::vector<FieldValue>;

// Where key-file connections get their tokens, which extra CA certificates they trust, and how
// many drivers are kept open between requests for how long.
struct YdbSettings {
  std::string iam_endpoint;  // ydb.iam_endpoint: the token exchange URL
  std::string ca_file;       // ydb.ca_file: PEM certificates trusted besides the system's roots
  ydb::DriverPool::Settings pool;  // ydb.pool_*; an idle timeout of 0 opens one per request
};

// A SQL handle that has answered a ping, with the driver it was made from, lent to one request:
// `CloseConnect` gives both back (or closes them).
struct Connection {
  ydb::DriverPool::Lease lease;

  ydb::Db& db() const { return *lease.db(); }
  ydb::Driver& driver() const { return lease.driver(); }
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Gives the handle and its driver back to the pool, or closes them (pooling off, a broken
  // connection); a failure to close the handle is wrapped "module_service moduleService
  // CloseConnect Close failed". A connection already given back is a success.
  virtual base::Error CloseConnect(Connection& connection) = 0;
  // A SQL handle that has answered a ping, with its driver. A failed ping is a 400 service
  // error "connect failed".
  virtual base::Result<Connection> Connect(const base::Context& ctx, const Fields& fields) = 0;
  // A driver for long reads: day-long dial and operation limits, keep-alive pings; released
  // through its lease. A driver that cannot be opened is a 400 service error "bad credentials".
  virtual base::Result<ydb::DriverPool::Lease> YDBConnect(const base::Context& ctx,
                                                          const Fields& fields) = 0;
  // The data-source name: JSON of the address, login, password and key file content. Never fails:
  // a key file that cannot be fetched is left out.
  virtual std::string GetDSN(const Fields& fields) = 0;

  // The base type of an unwrapped type text ("Int32" is a number); unknown texts are strings.
  virtual ColumnType DetectBaseType(std::string_view type_text) const = 0;
  // Whether columns of this unwrapped type text are left out of answers (Json, JsonDocument,
  // Yson).
  virtual bool ExcludeType(std::string_view type_text) const = 0;
  // The query field "sql", trimmed, without the semicolons that end it.
  virtual std::string PrepareSql(const Fields& query_fields) const = 0;
  // The query as a derived table: "(" query ") t ", with a line break before ")" when the query
  // holds "--" (a line comment at its end must not take the parenthesis with it).
  virtual std::string Subquery(std::string_view query) const = 0;
};

// `storage_client` fetches key files and must outlive the service; `logger` receives the records
// of failed closes (the system logger when absent).
std::unique_ptr<Interface> NewPluginService(
    zeduve::tools::remote::storage_client::Interface* storage_client, YdbSettings settings,
    std::shared_ptr<zeduve::tools::Logger> logger = nullptr);

// scheme + "://" + host + ":" + port + "/" + the database escaped as a URL query component.
std::string address(const Fields& fields, std::string_view scheme);

}  // namespace internal::ruzovezu_vod::plugin_service
