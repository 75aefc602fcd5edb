// The connection service of the YDB connector: turns a request's connection fields into an open
// YDB connection, and holds what the connector's operations share about YDB types and query
// texts.
//
// Every request opens its own connection and closes it before it answers; nothing is cached
// between requests. Credentials come from the fields: a non-empty "file" names a service-account
// key file in the platform's file storage (TLS, "grpcs"), otherwise "login" and "password" are
// static credentials over plain gRPC.
//
// The service is shared by all requests and safe for concurrent use: its tables are read-only and
// every call works on its own handles and its own temporary folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ydb/driver.h"
#include "ydb/sql.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/remote/storage-client/storage_client.h"
#include "zeduve/tools/types/info.h"

namespace internal::ruzovezu_vod::plugin_service {

using zeduve::tools::types::ColumnType;
using zeduve::tools::types::FieldValue;
using Fields = std::vector<FieldValue>;

// Where key-file connections get their tokens and which extra CA certificates they trust.
struct YdbSettings {
  std::string iam_endpoint;  // ydb.iam_endpoint: the token exchange URL
  std::string ca_file;       // ydb.ca_file: PEM certificates trusted besides the system's roots
};

// A SQL handle with the driver it was made from. Closing the handle leaves the driver open: the
// owner releases both, the handle through `CloseConnect` and the driver through its Close.
struct Connection {
  std::unique_ptr<ydb::Db> db;
  std::shared_ptr<ydb::Driver> driver;
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Closes the handle; an absent one is a success.
  virtual base::Error CloseConnect(ydb::Db* db) = 0;
  // A SQL handle that has answered a ping, with its driver. A failed ping is a 400 service
  // error "connect failed".
  virtual base::Result<Connection> Connect(const base::Context& ctx, const Fields& fields) = 0;
  // A driver for long reads: day-long dial and operation limits, keep-alive pings. A driver that
  // cannot be opened is a 400 service error "bad credentials".
  virtual base::Result<std::shared_ptr<ydb::Driver>> YDBConnect(const base::Context& ctx,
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

// `storage_client` fetches key files; `logger` receives the records of failed closes (the system
// logger when absent).
std::shared_ptr<Interface> NewPluginService(
    std::shared_ptr<zeduve::tools::remote::storage_client::Interface> storage_client,
    YdbSettings settings, std::shared_ptr<zeduve::tools::Logger> logger = nullptr);

// scheme + "://" + host + ":" + port + "/" + the database escaped as a URL query component.
std::string address(const Fields& fields, std::string_view scheme);

}  // namespace internal::ruzovezu_vod::plugin_service
