// The connector's self-description: its data-source kinds, form fields, labels and validation.
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "zeduve/tools/version.h"

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

using namespace zeduve::tools::types;

// Keeps the Russian text first and the English second; swapped arguments would compile and show
// the wrong language.
std::vector<LabelLanguage> ruEn(std::string ru, std::string en) {
  return {{"ru", std::move(ru)}, {"en", std::move(en)}};
}

// Turns rule names into validations whose second member stays empty, as none of the rules used
// here takes a value.
std::vector<FieldValidation> rules(std::initializer_list<const char*> names) {
  std::vector<FieldValidation> out;
  for (const char* name : names) out.push_back({name, ""});
  return out;
}

}  // namespace

InfoResponse Descriptor() {
  // Shared by the two fields that carry the forbidden_whitespace rule, host and port, so the hint
  // and the check have to change together.
  const std::string no_space_ru = "Допустимы любые символы, кроме пробела.";
  const std::string no_space_en = "Any symbols are allowed, except space.";
  InfoResponse info;
  info.PluginName = "ruzovezu-vod";
  // The first member of each entry is the key under which AdditionalConnectFields lists that
  // kind's own fields; the two spellings must agree.
  info.DatasourceTypes = std::vector<DatasourceType>{
      {"ruzovezu-vod-server", "/static/connectors/ydb-server.svg", "YDB",
       ruEn("YDB Server", "YDB Server")},
      {"ruzovezu-vod-cloud", "/static/connectors/ydb-cloud.svg", "",
       ruEn("YDB Cloud", "YDB Cloud")},
  };
  info.Version = zeduve::tools::Version();
  info.Type =
      std::vector<PluginType>{std::string(PluginTypeSource), std::string(PluginTypeDataReader)};
  info.CacheType = std::string(SourceTypeYDB);
  info.Status = false;
  info.QueryView = PluginQueryViewFields;
  // Asked for whichever kind is chosen. The names are the keys under which the values come back to
  // the connection service, so renaming one here alone would leave its value unread.
  info.ConnectFields = std::vector<FieldInfo>{
      {.Labels = ruEn("Адрес сервера", "Server address"),
       .Help = ruEn(no_space_ru, no_space_en),
       .Type = "string",
       .Name = "host",
       .Validation = rules({"required", "forbidden_whitespace"})},
      {.Labels = ruEn("Порт сервера", "Port"),
       .Help = ruEn(no_space_ru, no_space_en),
       .Type = "string",
       .Name = "port",
       .Validation = rules({"required", "forbidden_whitespace"})},
      {.Labels = ruEn("База данных", "Database"),
       .Type = "string",
       .Name = "database",
       .Validation = rules({"required"})},
  };
  // The server kind signs in with a login and password, the cloud kind with a JSON key file. A
  // request with a fetched key gets a grpcs address, one without it grpc.
  info.AdditionalConnectFields = std::vector<AdditionalFieldInfo>{
      {"ruzovezu-vod-server",
       std::vector<FieldInfo>{
           {.Labels = ruEn("Имя пользователя", "Username"),
            .Type = "string",
            .Name = "login",
            .Validation = rules({"required"})},
           {.Labels = ruEn("Пароль", "Password"),
            .Type = "password",
            .Name = "password",
            .Validation = rules({"required"}),
            .KeepSecure = true},
       }},
      {"ruzovezu-vod-cloud",
       std::vector<FieldInfo>{
           {.Labels = ruEn("Авторизованный ключ", "Auth key"),
            .Type = "file",
            .Name = "file",
            .Value = "",
            .FileType = std::vector<PluginFileType>{std::string(PluginFileTypeJson)},
            .Validation = rules({"required"})},
       }},
  };
  // PrepareSql looks for exactly the name "sql"; under another name the query would arrive as
  // empty text.
  info.QueryFields = std::vector<FieldInfo>{
      {.Labels = ruEn("Строка запроса", "Query string"),
       .Placeholder = ruEn("Введите SQL-запрос", "Enter SQL-query"),
       .Type = "textarea",
       .Name = "sql",
       .Validation = rules({"required"})},
  };
  return info;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
