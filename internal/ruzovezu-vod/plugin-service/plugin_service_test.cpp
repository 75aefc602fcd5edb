// The connection service without a database: addresses, query texts, type tables, the
// data-source name and the key folder. Connections themselves are tested against ydb-lite in
// tests/connector.
#include "internal/ruzovezu-vod/plugin-service/plugin_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "internal/ruzovezu-vod/plugin-service/key_folder.h"
#include "zeduve/tools/remote/storage-client/testing/storage_client_mock.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace internal::ruzovezu_vod::plugin_service {
namespace {

using base::testing::IsOk;
using ::testing::_;
using ::testing::HasSubstr;
using zeduve::tools::remote::storage_client::testing::StorageClientMock;

// Host, login and password carry outer spaces on purpose, so the expected addresses and names
// below also prove trimming. The order matters too: a later test changes the port through index 1.
Fields connectFields(std::string database, std::string file = "") {
  return {{"host", " 127.0.0.1 "}, {"port", "2136"},    {"database", std::move(database)},
          {"login", " root "},     {"password", "s3 "}, {"file", std::move(file)}};
}

// The service works through the raw pointer to the mock. Members are destroyed in reverse order,
// so declaring storage_ first keeps the mock alive until the service is gone.
class PluginServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<StorageClientMock> storage_ = std::make_unique<StorageClientMock>();
  std::unique_ptr<Interface> service_ = NewPluginService(storage_.get(), {});
};

TEST_F(PluginServiceTest, AddressEscapesTheDatabaseAsAQueryComponent) {
  struct Case {
    std::string database;
    std::string address;
  } cases[] = {
      {"/local", "grpc://127.0.0.1:2136/%2Flocal"},
      {"/ru-central1/b1g/etn", "grpc://127.0.0.1:2136/%2Fru-central1%2Fb1g%2Fetn"},
      {" my db~_.-x ", "grpc://127.0.0.1:2136/my+db~_.-x"},
      {"a&b=c?d#é", "grpc://127.0.0.1:2136/a%26b%3Dc%3Fd%23%C3%A9"},
      {"", "grpc://127.0.0.1:2136/"},
  };
  // Outer spaces are trimmed before escaping, while an inner space becomes "+". A slash becomes
  // %2F, so "/local" gives "%2Flocal" after the one literal slash, and "é" is escaped byte by byte
  // from its UTF-8 form as %C3%A9.
  for (const auto& c : cases) EXPECT_EQ(address(connectFields(c.database), "grpc"), c.address);
  // Absent fields are no error: they count as empty text and only the scheme and separators
  // remain.
  EXPECT_EQ(address({}, "grpcs"), "grpcs://:/");
}

TEST_F(PluginServiceTest, QueryTexts) {
  struct Case {
    std::string sql;
    std::string prepared;
  } cases[] = {
      {"  SELECT 1;;;  ", "SELECT 1"},
      {"SELECT 1 ;", "SELECT 1 "},  // only semicolons go: the space before one stays
      {"SELECT ';' AS s", "SELECT ';' AS s"},
      {";", ""},
  };
  // Spaces are trimmed before the semicolons: "  SELECT 1;;;  " first becomes "SELECT 1;;;" and
  // then "SELECT 1". Only trailing semicolons go, so the quoted one in the third case survives.
  for (const auto& c : cases) EXPECT_EQ(service_->PrepareSql({{"sql", c.sql}}), c.prepared);
  // Only a field named "sql" is read; without it the result is empty text rather than an error.
  EXPECT_EQ(service_->PrepareSql({{"query", "SELECT 1"}}), "");
  // With duplicate names the first field wins.
  EXPECT_EQ(service_->PrepareSql({{"sql", "SELECT 1"}, {"sql", "SELECT 2"}}), "SELECT 1");
  EXPECT_EQ(service_->Subquery("SELECT 1"), "(SELECT 1) t ");
  // A line comment would swallow the closing parenthesis and the alias, so a newline is put before
  // them. The query above has no comment and stays on one line.
  EXPECT_EQ(service_->Subquery("SELECT 1 -- one"), "(SELECT 1 -- one\n) t ");
}

TEST_F(PluginServiceTest, TypeTables) {
  using zeduve::tools::types::ColumnType;
  struct Case {
    std::string type;
    ColumnType base;
  } cases[] = {
      {"Int8", ColumnType::ColumnTypeNumber},
      {"Uint64", ColumnType::ColumnTypeNumber},
      {"Double", ColumnType::ColumnTypeNumber},
      {"Decimal", ColumnType::ColumnTypeNumber},
      {"DyNumber", ColumnType::ColumnTypeNumber},
      {"Interval", ColumnType::ColumnTypeNumber},
      {"Interval64", ColumnType::ColumnTypeNumber},
      {"Date", ColumnType::ColumnTypeDate},
      {"TzDate", ColumnType::ColumnTypeDate},
      {"Timestamp", ColumnType::ColumnTypeDate},
      {"Date32", ColumnType::ColumnTypeDate},
      {"Datetime64", ColumnType::ColumnTypeDate},
      {"Timestamp64", ColumnType::ColumnTypeDate},
      {"Bool", ColumnType::ColumnTypeBoolean},
      {"Utf8", ColumnType::ColumnTypeString},
      {"Uuid", ColumnType::ColumnTypeString},
      {"Optional<Int32>", ColumnType::ColumnTypeString},  // callers unwrap first
      {"Decimal(22,9)", ColumnType::ColumnTypeString},
      {"int32", ColumnType::ColumnTypeString},
  };
  // Names are matched whole and by case, and whatever does not match counts as a string: "int32"
  // and "Decimal(22,9)" both end there, although "Decimal" is a number.
  for (const auto& c : cases) EXPECT_EQ(service_->DetectBaseType(c.type), c.base) << c.type;
  for (std::string type : {"Json", "JsonDocument", "Yson"})
    EXPECT_TRUE(service_->ExcludeType(type));
  // Exclusion is just as exact: "Optional<Json>" passes, so a caller has to strip the wrapper
  // before asking, as getColumnsWrap does.
  for (std::string type : {"Utf8", "String", "json", "Optional<Json>"}) {
    EXPECT_FALSE(service_->ExcludeType(type)) << type;
  }
}

TEST_F(PluginServiceTest, DataSourceName) {
  // Without a key file: no "file" key at all, and the fields trimmed.
  auto plain = boost::json::parse(service_->GetDSN(connectFields("/local", "   ")));
  // Both sides are parsed, so key order does not matter here. The blank file name "   " is trimmed
  // to nothing, which leaves the scheme at grpc and needs no call to the storage.
  EXPECT_EQ(
      plain,
      boost::json::parse(
          R"({"address":"grpc://127.0.0.1:2136/%2Flocal","username":"root","password":"s3"})"));

  // The mock expects "key.json" although the field holds " key.json ": the name is trimmed before
  // the fetch.
  EXPECT_CALL(*storage_, GetFromStorage(_, "key.json", false)).WillOnce([](auto&&...) {
    return StorageClientMock::Serving(R"({"id":"k"})");
  });
  // A fetched key switches the scheme to grpcs and travels as Base64: the 10 bytes of the key give
  // 16 characters, two of them padding. This compares raw text, so it also fixes the order of the
  // keys.
  EXPECT_EQ(service_->GetDSN(connectFields("/local", " key.json ")),
            R"({"address":"grpcs://127.0.0.1:2136/%2Flocal","username":"root","password":"s3",)"
            R"("file":"eyJpZCI6ImsifQ=="})");

  // A key file that cannot be fetched is left out without an error.
  EXPECT_CALL(*storage_, GetFromStorage(_, "gone.json", false))
      .WillOnce([](auto&&...) -> base::Result<StorageClientMock::Download> {
        return base::Fail(base::Error::New("file not found"));
      });
  auto missing = boost::json::parse(service_->GetDSN(connectFields("/local", "gone.json")));
  // The scheme follows the key actually fetched, not the field being filled in, so it falls back
  // to grpc.
  EXPECT_EQ(missing.at("address"), "grpc://127.0.0.1:2136/%2Flocal");
  EXPECT_FALSE(missing.as_object().contains("file"));
}

// Unlike the data-source name, which just omits the key, both ways to connect must fail. Two
// expected calls mean one fetch for each attempt, with no retry.
TEST_F(PluginServiceTest, KeyFileThatCannotBeFetchedFailsBothConnections) {
  const base::Error not_found = base::Error::New("file not found");
  EXPECT_CALL(*storage_, GetFromStorage(_, "gone.json", false))
      .Times(2)
      .WillRepeatedly([&](auto&&...) -> base::Result<StorageClientMock::Download> {
        return base::Fail(not_found);
      });
  ::testing::internal::CaptureStderr();
  auto connection =
      service_->Connect(base::Context::Background(), connectFields("/l", "gone.json"));
  auto driver = service_->YDBConnect(base::Context::Background(), connectFields("/l", "gone.json"));
  // The capture ends before the first ASSERT, since an early return would leave stderr redirected
  // for the tests that follow.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(connection);
  // The error is wrapped on its way up, so the check looks for the original cause inside the chain
  // instead of comparing texts.
  EXPECT_TRUE(base::Is(connection.error(), not_found));
  ASSERT_FALSE(driver);
  EXPECT_TRUE(base::Is(driver.error(), not_found));
  EXPECT_THAT(log, HasSubstr("plugin_service pluginService Connect GetFromStorage failed: file "
                             "not found\n"));
}

TEST_F(PluginServiceTest, ADriverThatCannotOpenIsBadCredentials) {
  // Nothing listens on port 1 and the request gives up quickly.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  Fields fields = connectFields("/local");
  // Index 1 is the port in the list built by connectFields.
  fields[1].Value = "1";
  auto driver = service_->YDBConnect(ctx, fields);
  cancel();
  ASSERT_FALSE(driver);
  // A null result means the chain holds no service error, so the test stops here before reading
  // its members.
  const auto* service_error = zeduve::tools::server_errors::AsServiceError(driver.error());
  ASSERT_NE(service_error, nullptr) << driver.error();
  EXPECT_EQ(service_error->HttpCode, 400);
  EXPECT_EQ(service_error->Message, "bad credentials");
  // The service error carries no source error, so the driver's own failure is not attached to it.
  EXPECT_FALSE(service_error->SourceError);
}

// Both folders are created from the same stamp and must still get different paths, so the stamp
// alone cannot be the whole name.
TEST(KeyFolderTest, PrivateFoldersRemovedWithTheirKeys) {
  std::string first_path;
  {
    auto first = KeyFolder::Create("1700000000");
    auto second = KeyFolder::Create("1700000000");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    // Copied out because the folder objects end with the inner block, while the path is checked
    // once more after it.
    first_path = first->path();
    EXPECT_THAT(std::filesystem::path(first_path).filename().string(),
                ::testing::StartsWith("ydb-credentials1700000000"));

    auto key = first->WriteKey("1700000000", R"({"id":"k"})");
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(*key, first_path + "/sa-key-1700000000.json");
    struct stat folder_stat {
    }, key_stat{};
    ASSERT_EQ(::stat(first_path.c_str(), &folder_stat), 0);
    ASSERT_EQ(::stat(key->c_str(), &key_stat), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions: the folder is open
    // to its owner only, and the key file is readable and writable by its owner only.
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    std::ifstream in(*key);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"id":"k"})");

    // A moved-from folder leaves the removal to its new owner.
    KeyFolder moved = std::move(*first);
    EXPECT_TRUE(std::filesystem::exists(first_path));
  }
  // The new owner went out of scope with the block and took the folder and the key inside it
  // along.
  EXPECT_FALSE(std::filesystem::exists(first_path));
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_service
