// The request and response records of the connector API and of its load stream, with their JSON
// member declarations. Every member is always written; unset lists are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zeduve/tools/types/info.h"
#include "zeduve/tools/types/json.h"
#include "zeduve/tools/types/rule.h"
#include "zeduve/tools/types/rule_json.h"
#include "zeduve/tools/types/value.h"

namespace zeduve::tools::remote::plugin_client {

namespace json = types::json;
using types::ColumnInfo;
using types::DataType;
using types::FieldValue;
using types::InfoResponse;
using types::List;
using types::Row;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ConnectRequest {
  // Every request record below carries this list too, under the same JSON name, so none depends on
  // an earlier request for it.
  std::vector<FieldValue> ConnectFields;
};

// Both lists have the same type, so exchanging them compiles without a warning; only the member
// names keep them apart.
struct GetColumnsRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
};

// Unlike `GetRowsRequest`, this one names its columns and has a limit but no offset or order.
struct LoadDataRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  std::vector<ColumnInfo> Columns;
  // A plain integer: a limit that was never set and an explicit 0 look the same to whoever reads
  // the record.
  int64_t Limit = 0;
};

struct GetRowsRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string OrderBy;
  // The member has the same name as its type, which is why the type is written with its namespace.
  // The initializer gives it the value 0 instead of leaving it unset.
  types::SortOrder SortOrder = types::SortOrder{0};
};

struct GetDSNRequest {
  std::vector<FieldValue> ConnectFields;
};

// Has the same members as `CountAggregateRequest` but is a type of its own, since the JSON
// description is chosen by type. The matching responses differ: this one has rows, the other only
// a total.
struct GetAggregateRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<types::Rule> rule_group;
};

struct CountAggregateRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<types::Rule> rule_group;
};

struct TableListRequest {
  std::vector<FieldValue> ConnectFields;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

// Requests of the data-set capabilities, which this connector does not offer.
struct DatasetListRequest {
  std::vector<FieldValue> ConnectFields;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

// The paging of `DatasetListRequest` plus the id of one data set. An empty `dataset_id` cannot be
// told from one that was never set.
struct DatasetTableRequest {
  std::vector<FieldValue> ConnectFields;
  std::string dataset_id;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

// The response records hold their lists as `List`, while the requests use `std::vector`, which has
// no unset state of its own to be written as null.
struct GetColumnsResponse {
  List<ColumnInfo> Columns;
  // Optional, so that a type nobody set stays distinct from each real value, including one equal
  // to 0.
  std::optional<types::ProgressType> ProgressType;
};

// The rows of one page, already written as JSON; absent (null) when there is none.
struct GetRowsResponse {
  // An absent value and a present one without rows are two different states; assign it even for an
  // empty page if the answer should not be null.
  std::optional<types::JsonRows> Rows;
  // Nothing here derives the total from `Rows`, so whoever fills the record must set both.
  int64_t Total = 0;
};

struct GetDSNResponse {
  std::string DSN;
};

// Aggregate rows, already written as JSON like a page's; absent (null) when there is none.
struct GetAggregateResponse {
  std::optional<types::JsonRows> Rows;
};

// A count of 0 and a total that was never filled in give the same record, so a failure has to be
// reported some other way.
struct CountAggregateResponse {
  int64_t Total = 0;
};

struct TableListResponseTableColumn {
  std::string Name;
  std::string Type;
};

struct TableListResponseTable {
  std::string Name;
  std::string Scheme;
  List<TableListResponseTableColumn> Columns;
};

// The records nest three deep: each element of `Rows` is a table, and each table holds its own
// list of columns. One table with two columns is one element in `Rows` whose `Columns` has two.
struct TableListResponse {
  List<TableListResponseTable> Rows;
  int64_t Total = 0;
};

struct DatasetListResponse {
  List<types::ResultDatasetList> Rows;
  int64_t Total = 0;
};

// `Rows` is a `DataType` here, not the ready-written JSON that `GetRowsResponse` holds, so the
// rows of one cannot simply be assigned to the other.
struct DatasetTableResponse {
  List<ColumnInfo> Columns;
  DataType Rows;
  int64_t Total = 0;
};

// One record of the load stream. The stream writes its records' rows as they are read, around
// this record's members (see the load handler); the record itself frames them, and alone it is an
// error record, whose data is null.
struct DataChunk {
  // With only `Error` set, the other members keep their defaults: null data, progress 0, total 0
  // and not complete.
  DataType Data;
  int64_t Progress = 0;
  int64_t Total = 0;
  // Independent of `Progress` and `Total`: reaching the total does not set it, so the producer
  // must do so itself.
  bool Complete = false;
  std::string Error;  // not empty only in an error record
};
// NOLINTEND(readability-identifier-naming)

constexpr auto JsonRecord(const ConnectRequest*) {
  // The pointer is unnamed and never read; its type alone selects the overload, so no object is
  // needed to describe a record. The functions stand in the records' namespace, where
  // argument-dependent lookup finds them. A member added to a record stays out of its description
  // until a `Field` is added here.
  return json::Describe("ConnectRequest",
                        json::Field("connect_fields", &ConnectRequest::ConnectFields));
}
constexpr auto JsonRecord(const GetColumnsRequest*) {
  return json::Describe("GetColumnsRequest",
                        json::Field("connect_fields", &GetColumnsRequest::ConnectFields),
                        json::Field("query_fields", &GetColumnsRequest::QueryFields));
}
constexpr auto JsonRecord(const LoadDataRequest*) {
  return json::Describe("LoadDataRequest",
                        json::Field("connect_fields", &LoadDataRequest::ConnectFields),
                        json::Field("query_fields", &LoadDataRequest::QueryFields),
                        json::Field("columns", &LoadDataRequest::Columns),
                        json::Field("limit", &LoadDataRequest::Limit));
}
constexpr auto JsonRecord(const GetRowsRequest*) {
  // The record name is a plain literal that nothing ties to the type, so renaming the struct means
  // changing it by hand.
  return json::Describe(
      "GetRowsRequest", json::Field("connect_fields", &GetRowsRequest::ConnectFields),
      json::Field("query_fields", &GetRowsRequest::QueryFields),
      json::Field("limit", &GetRowsRequest::Limit), json::Field("offset", &GetRowsRequest::Offset),
      json::Field("order_by", &GetRowsRequest::OrderBy),
      json::Field("sort_order", &GetRowsRequest::SortOrder));
}
constexpr auto JsonRecord(const GetDSNRequest*) {
  return json::Describe("GetDSNRequest",
                        json::Field("connect_fields", &GetDSNRequest::ConnectFields));
}
constexpr auto JsonRecord(const GetAggregateRequest*) {
  // Uses the same JSON names as `CountAggregateRequest`, so one body fits both requests; a change
  // to one of them ends that.
  return json::Describe("GetAggregateRequest",
                        json::Field("connect_fields", &GetAggregateRequest::ConnectFields),
                        json::Field("rule_group", &GetAggregateRequest::rule_group));
}
constexpr auto JsonRecord(const CountAggregateRequest*) {
  return json::Describe("CountAggregateRequest",
                        json::Field("connect_fields", &CountAggregateRequest::ConnectFields),
                        json::Field("rule_group", &CountAggregateRequest::rule_group));
}
constexpr auto JsonRecord(const TableListRequest*) {
  // `Offset` and `Limit` are both `int64_t`: exchanging the two member pointers would still
  // compile and silently swap the values.
  return json::Describe("TableListRequest",
                        json::Field("connect_fields", &TableListRequest::ConnectFields),
                        json::Field("offset", &TableListRequest::Offset),
                        json::Field("limit", &TableListRequest::Limit));
}
constexpr auto JsonRecord(const DatasetListRequest*) {
  return json::Describe("DatasetListRequest",
                        json::Field("connect_fields", &DatasetListRequest::ConnectFields),
                        json::Field("offset", &DatasetListRequest::Offset),
                        json::Field("limit", &DatasetListRequest::Limit));
}
constexpr auto JsonRecord(const DatasetTableRequest*) {
  // The JSON names, not the C++ ones, are what the other side sees, so a member can be renamed
  // freely while its literal stays.
  return json::Describe("DatasetTableRequest",
                        json::Field("connect_fields", &DatasetTableRequest::ConnectFields),
                        json::Field("dataset_id", &DatasetTableRequest::dataset_id),
                        json::Field("offset", &DatasetTableRequest::Offset),
                        json::Field("limit", &DatasetTableRequest::Limit));
}
constexpr auto JsonRecord(const GetColumnsResponse*) {
  return json::Describe("GetColumnsResponse", json::Field("columns", &GetColumnsResponse::Columns),
                        json::Field("progress_type", &GetColumnsResponse::ProgressType));
}
constexpr auto JsonRecord(const GetRowsResponse*) {
  return json::Describe("GetRowsResponse", json::Field("rows", &GetRowsResponse::Rows),
                        json::Field("total", &GetRowsResponse::Total));
}
constexpr auto JsonRecord(const GetDSNResponse*) {
  // The only upper-case JSON name in these descriptions; writing it in lower case like the rest
  // would change the answer's key.
  return json::Describe("GetDSNResponse", json::Field("DSN", &GetDSNResponse::DSN));
}
constexpr auto JsonRecord(const GetAggregateResponse*) {
  return json::Describe("GetAggregateResponse", json::Field("rows", &GetAggregateResponse::Rows));
}
constexpr auto JsonRecord(const CountAggregateResponse*) {
  return json::Describe("CountAggregateResponse",
                        json::Field("total", &CountAggregateResponse::Total));
}
// Each level of the table list has its own description: this one covers a column, the next a
// table, and `TableListResponse` the list around them.
constexpr auto JsonRecord(const TableListResponseTableColumn*) {
  return json::Describe("TableListResponseTableColumn",
                        json::Field("name", &TableListResponseTableColumn::Name),
                        json::Field("type", &TableListResponseTableColumn::Type));
}
constexpr auto JsonRecord(const TableListResponseTable*) {
  return json::Describe("TableListResponseTable",
                        json::Field("name", &TableListResponseTable::Name),
                        json::Field("scheme", &TableListResponseTable::Scheme),
                        json::Field("columns", &TableListResponseTable::Columns));
}
constexpr auto JsonRecord(const TableListResponse*) {
  return json::Describe("TableListResponse", json::Field("rows", &TableListResponse::Rows),
                        json::Field("total", &TableListResponse::Total));
}
constexpr auto JsonRecord(const DatasetListResponse*) {
  return json::Describe("DatasetListResponse", json::Field("rows", &DatasetListResponse::Rows),
                        json::Field("total", &DatasetListResponse::Total));
}
constexpr auto JsonRecord(const DatasetTableResponse*) {
  return json::Describe("DatasetTableResponse",
                        json::Field("columns", &DatasetTableResponse::Columns),
                        json::Field("rows", &DatasetTableResponse::Rows),
                        json::Field("total", &DatasetTableResponse::Total));
}
// The load stream writes rows around these members, so a change to their names or number also
// affects the framing of the stream.
constexpr auto JsonRecord(const DataChunk*) {
  return json::Describe(
      "DataChunk", json::Field("data", &DataChunk::Data),
      json::Field("progress", &DataChunk::Progress), json::Field("total", &DataChunk::Total),
      json::Field("complete", &DataChunk::Complete), json::Field("error", &DataChunk::Error));
}

}  // namespace zeduve::tools::remote::plugin_client
