// The shared records of the connector API: field values sent by the platform, the connector's
// self-description (`InfoResponse`) and column descriptions.
//
// Lists that the JSON writes as null when they were never filled are `List<T>`
// (`std::optional<std::vector<T>>`): unset is null, set and empty is []. Request-side lists are
// plain vectors (absent or null in JSON gives an empty vector).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeduve/tools/types/json.h"

namespace zeduve::tools::types {

template <class T>
using List = std::optional<std::vector<T>>;

// One field value sent by the caller (connection and query fields).
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct FieldValue {
  std::string Name;
  std::string Value;
  std::vector<std::string> MultiValue;  // not read by this connector
};
// NOLINTEND(readability-identifier-naming)

// The `Value` of the first element named exactly `name`, trimmed of surrounding Unicode white
// space (a no-break space pasted with a host name, for one); "" when there is none.
std::string GetFieldValue(const std::vector<FieldValue>& fields, std::string_view name);

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LabelLanguage {
  std::string Region;  // "ru" or "en"
  std::string Value;
};

struct FieldValidation {
  std::string Type;  // "required", "forbidden_whitespace"
  std::string Value;
};

struct StringFormatParameter {
  std::string Name;
  std::string Output;  // JavaScript code rendering the variable
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
using PluginFileType = std::string;
inline constexpr std::string_view PluginFileTypeJson = ".json";

using PluginType = std::string;
inline constexpr std::string_view PluginTypeSource = "source";
inline constexpr std::string_view PluginTypeDataset = "dataset";
inline constexpr std::string_view PluginTypeDataReader = "reader";

using SourceType = std::string;
inline constexpr std::string_view SourceTypeYDB = "ydb";
// NOLINTEND(readability-identifier-naming)

using PluginStatus = bool;

enum PluginQueryView : int64_t {
  PluginQueryViewFields = 0,
  PluginQueryViewFile = 1,
  PluginQueryViewList = 2,
  PluginQueryViewMultiList = 3,
  PluginQueryViewPaginatedList = 4,
  PluginQueryViewTable = 5,
};

enum ProgressType : int8_t { ProgressTypeBytes = 1, ProgressTypeRows = 2 };
enum SortOrder : int8_t { SortOrderAsc = 1, SortOrderDesc = 2 };

// One field of a connection or query form.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct FieldInfo {
  List<LabelLanguage> Labels;
  List<LabelLanguage> Placeholder;
  List<LabelLanguage> Help;
  List<StringFormatParameter> StringFormatParameters;
  std::string Type;  // "string", "password", "file", "textarea"
  std::string Name;
  std::string Value;
  List<std::string> MultiValue;
  List<PluginFileType> FileType;
  List<FieldValidation> Validation;
  bool KeepSecure = false;
};

struct DatasourceType {
  std::string Name;
  std::string LogoLink;
  std::string Title;
  List<LabelLanguage> Translation;
};

struct AdditionalFieldInfo {
  std::string DatasourceTypeName;
  List<FieldInfo> ConnectFields;
};
// NOLINTEND(readability-identifier-naming)

// Base type of a column for the platform; written as the number.
enum ColumnType : int64_t {
  ColumnTypeString = 0,
  ColumnTypeNumber = 1,
  ColumnTypeDate = 2,
  ColumnTypeBoolean = 3,
};
// "int", "timestamp", "bool" for 1, 2, 3; "string" for every other value.
std::string_view ToString(ColumnType type);

// One result column. JSON keys are the member names, matched in any letter case on input.
// NOLINTBEGIN(readability-identifier-naming): named after the JSON keys
struct ColumnInfo {
  std::string Name;
  std::string Path;  // equal to Name in this connector
  std::string Type;  // source type text after unwrapping
  ColumnType BaseType = ColumnTypeString;
};
// NOLINTEND(readability-identifier-naming)

// One entry of a paged list of data sets.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ResultDatasetList {
  std::string Id;
  std::string Name;
  std::optional<bool> Next;
};

// The connector descriptor.
struct InfoResponse {
  std::string PluginName;
  List<DatasourceType> DatasourceTypes;
  std::string Version;
  List<PluginType> Type;
  std::string SourceType;
  types::SourceType CacheType;
  PluginStatus Status = false;
  List<FieldInfo> ConnectFields;
  List<AdditionalFieldInfo> AdditionalConnectFields;
  PluginQueryView QueryView = PluginQueryViewFields;
  List<FieldInfo> QueryFields;
};
// NOLINTEND(readability-identifier-naming)

constexpr auto JsonRecord(const FieldValue*) {
  return json::Describe("FieldValue", json::Field("name", &FieldValue::Name),
                        json::Field("value", &FieldValue::Value),
                        json::Field("multi_value", &FieldValue::MultiValue));
}
constexpr auto JsonRecord(const LabelLanguage*) {
  return json::Describe("LabelLanguage", json::Field("region", &LabelLanguage::Region),
                        json::Field("value", &LabelLanguage::Value));
}
constexpr auto JsonRecord(const FieldValidation*) {
  return json::Describe("FieldValidation", json::Field("type", &FieldValidation::Type),
                        json::Field("value", &FieldValidation::Value));
}
constexpr auto JsonRecord(const StringFormatParameter*) {
  return json::Describe("StringFormatParameter", json::Field("name", &StringFormatParameter::Name),
                        json::Field("output", &StringFormatParameter::Output));
}
constexpr auto JsonRecord(const FieldInfo*) {
  return json::Describe(
      "FieldInfo", json::Field("labels", &FieldInfo::Labels),
      json::Field("placeholder", &FieldInfo::Placeholder), json::Field("help", &FieldInfo::Help),
      json::Field("string_format_parameters", &FieldInfo::StringFormatParameters),
      json::Field("type", &FieldInfo::Type), json::Field("name", &FieldInfo::Name),
      json::Field("value", &FieldInfo::Value), json::Field("multi_value", &FieldInfo::MultiValue),
      json::Field("file_type", &FieldInfo::FileType),
      json::Field("validation", &FieldInfo::Validation),
      json::Field("keep_secure", &FieldInfo::KeepSecure));
}
constexpr auto JsonRecord(const DatasourceType*) {
  return json::Describe("DatasourceType", json::Field("name", &DatasourceType::Name),
                        json::Field("logo_link", &DatasourceType::LogoLink),
                        json::Field("title", &DatasourceType::Title),
                        json::Field("translation", &DatasourceType::Translation));
}
constexpr auto JsonRecord(const AdditionalFieldInfo*) {
  return json::Describe(
      "AdditionalFieldInfo",
      json::Field("datasource_type_name", &AdditionalFieldInfo::DatasourceTypeName),
      json::Field("connect_fields", &AdditionalFieldInfo::ConnectFields));
}
constexpr auto JsonRecord(const ColumnInfo*) {
  return json::Describe(
      "ColumnInfo", json::Field("Name", &ColumnInfo::Name), json::Field("Path", &ColumnInfo::Path),
      json::Field("Type", &ColumnInfo::Type), json::Field("BaseType", &ColumnInfo::BaseType));
}
constexpr auto JsonRecord(const ResultDatasetList*) {
  return json::Describe("ResultDatasetList", json::Field("id", &ResultDatasetList::Id),
                        json::Field("name", &ResultDatasetList::Name),
                        json::Field("next", &ResultDatasetList::Next));
}
constexpr auto JsonRecord(const InfoResponse*) {
  return json::Describe(
      "InfoResponse", json::Field("plugin_name", &InfoResponse::PluginName),
      json::Field("datasource_types", &InfoResponse::DatasourceTypes),
      json::Field("version", &InfoResponse::Version), json::Field("type", &InfoResponse::Type),
      json::Field("source_type", &InfoResponse::SourceType),
      json::Field("cache_type", &InfoResponse::CacheType),
      json::Field("status", &InfoResponse::Status),
      json::Field("connect_fields", &InfoResponse::ConnectFields),
      json::Field("additional_connect_fields", &InfoResponse::AdditionalConnectFields),
      json::Field("query_view", &InfoResponse::QueryView),
      json::Field("query_fields", &InfoResponse::QueryFields));
}

}  // namespace zeduve::tools::types
