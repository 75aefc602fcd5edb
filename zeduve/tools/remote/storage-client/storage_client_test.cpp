#include "zeduve/tools/remote/storage-client/storage_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/authentication/authentication.h"
#include "zeduve/tools/server-errors/server_errors.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools::remote::storage_client {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorContains;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kDeadAddress = "http://127.0.0.1:1";
const std::string kKey = R"({"private_key":"-----BEGIN PRIVATE KEY-----SECRET"})";

class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("storage-client-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "static");
    std::ofstream(dir_ / "key.json") << kKey;
    fakes_ = std::make_unique<::tools::fakes::PlatformFakes>(
        ::tools::fakes::PlatformFakes::Options{.files_dir = dir_.string()});
    ASSERT_FALSE(fakes_->Start());
  }
  void TearDown() override {
    fakes_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A client on a discovery client of its own, which the fixture keeps for the client's life.
  std::unique_ptr<Interface> client(const std::string& discovery_address = "") {
    auto& discovery = discovery_clients_.emplace_back(discovery_client::NewClient(
        http_.get(),
        {.Name = "ruzovezu-vod",
         .DiscoveryAddress =
             discovery_address.empty() ? fakes_->DiscoveryURL() : discovery_address},
        {discovery_client::ClientWithLogger(logger_)}));
    return NewClient(http_.get(), discovery.get(), "ruzovezu-vod", {ClientWithLogger(logger_)});
  }

  std::vector<::tools::fakes::RecordedRequest> StorageRequests() const {
    std::vector<::tools::fakes::RecordedRequest> out;
    for (auto& request : fakes_->Requests()) {
      if (request.service == "storage") out.push_back(request);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<::tools::fakes::PlatformFakes> fakes_;
  std::shared_ptr<zeduve::tools::testing::CapturingLogger> logger_ =
      std::make_shared<zeduve::tools::testing::CapturingLogger>();
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService(
      WithLogger({.Logger = logger_, .Formatter = ClientRequestFormatter, .WithResponse = true}),
      WithTraceInjection());
  std::vector<std::unique_ptr<discovery_client::Interface>> discovery_clients_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StorageClientTest, DownloadsStreamTheFileAndNeverLogIt) {
  auto download = client()->GetFromStorage(ctx_, "key.json", false);
  ASSERT_THAT(download, IsOk());
  EXPECT_EQ(download->length, static_cast<int64_t>(kKey.size()));
  auto content = ReadAll(*download->stream);
  download->stream->Close();
  ASSERT_THAT(content, IsOk());
  EXPECT_EQ(*content, kKey);

  const auto sent = StorageRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/module/v1/storage/key.json");
  EXPECT_EQ(sent[0].query, "zip=false");
  EXPECT_EQ(sent[0].Header("Module-Name"), "ruzovezu-vod");
  EXPECT_EQ(sent[0].Header("Authentication"), "") << "no user in the context: sent empty";

  const auto records = logger_->Matching("client request");
  ASSERT_FALSE(records.empty());
  for (const auto& record : logger_->Records()) {
    EXPECT_THAT(record.message, Not(HasSubstr("SECRET"))) << record.message;
  }
}

TEST_F(StorageClientTest, SendsTheAuthenticatedUser) {
  const auto ctx = authentication::ContextWithAuthenticationInfo(
      ctx_, {.Id = 7, .Username = "ann", .Shared = true});
  (void)client()->GetFromStatic(ctx, "logo.svg", true);
  // {"id":7,"username":"ann","shared":true}
  EXPECT_EQ(StorageRequests()[0].Header("Authentication"),
            "eyJpZCI6NywidXNlcm5hbWUiOiJhbm4iLCJzaGFyZWQiOnRydWV9");
  EXPECT_EQ(StorageRequests()[0].query, "zip=true");
}

TEST_F(StorageClientTest, MissingFilesFailAtOnce) {
  auto c = client();
  auto missing = c->GetFromStorage(ctx_, "nothing.json", false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(
      missing,
      ErrorText(
          "tools storage_client client Get Do failed: tools discovery_client DiscoveryWrapper Do "
          "failed: attempts ended: file not found"));
  EXPECT_TRUE(base::Is(missing.error(), ErrFileNotFound()));
  EXPECT_EQ(base::Innermost(missing.error()), ErrFileNotFound());
  EXPECT_EQ(StorageRequests().size(), 1u);

  auto missing_static = c->GetFromStatic(ctx_, "nothing.svg", false);
  ASSERT_FALSE(missing_static);
  EXPECT_EQ(base::Innermost(missing_static.error()).Text(),
            "status code 404 Not Found - response ");
  EXPECT_EQ(StorageRequests().size(), 2u);
}

TEST_F(StorageClientTest, OperationsSendTheirRequests) {
  auto c = client();
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string method, path, body, content_type;
    bool standard_headers;
  };
  auto meta = [](const base::Result<ResponseFileMeta>& r) { return r ? base::Error{} : r.error(); };
  const Case cases[] = {
      {"HealthCheck", [&] { return c->HealthCheck(ctx_); }, "GET", "/api/health-check", "", "",
       false},
      {"GetFileInfo", [&] { return meta(c->GetFileInfo(ctx_, "key.json")); }, "GET",
       "/api/module/v1/storage-meta/key.json", "", "", true},
      {"MakePermanent", [&] { return c->MakePermanent(ctx_, "f1"); }, "POST",
       "/api/module/v1/storage/make-permanent/f1", "", "", true},
      {"MakeTmp", [&] { return c->MakeTmp(ctx_, "f1", 5000); }, "POST",
       "/api/module/v1/storage/make-temporary/f1", R"({"TimeToLiveNanoseconds":5000})",
       "application/json; charset=utf-8", true},
      {"MoveToStaticStorage",
       [&] {
         return meta(c->MoveToStaticStorage(
             ctx_, {.RelativeStaticPath = "img/a", .BucketName = "b", .FileName = "a.png"}));
       },
       "POST", "/api/module/v1/storage/move-to-static/img/a",
       R"({"relative_static_path":"img/a","bucket_name":"b","file_name":"a.png"})",
       "text/plain; charset=utf-8", true},
      {"SaveFileToBucket", [&] { return meta(c->SaveFileToBucket(ctx_, "f1")); }, "POST",
       "/api/module/v1/storage/save-to-bucket/f1", "", "", true},
      {"UnpackZip", [&] { return meta(c->UnpackZip(ctx_, "f1")); }, "POST",
       "/api/module/v1/storage/unpack/f1", "", "", true},
      {"Delete", [&] { return c->Delete(ctx_, "f1"); }, "DELETE", "/api/module/v1/storage/f1", "",
       "", true},
  };
  for (const auto& tc : cases) {
    fakes_->ClearRequests();
    EXPECT_FALSE(tc.call()) << tc.name;
    const auto sent = StorageRequests();
    ASSERT_EQ(sent.size(), 1u) << tc.name;
    EXPECT_EQ(sent[0].method, tc.method) << tc.name;
    EXPECT_EQ(sent[0].path, tc.path) << tc.name;
    EXPECT_EQ(sent[0].body, tc.body) << tc.name;
    EXPECT_EQ(sent[0].Header("Content-Type").value_or(""), tc.content_type) << tc.name;
    EXPECT_EQ(sent[0].Header("Module-Name").has_value(), tc.standard_headers) << tc.name;
    EXPECT_EQ(sent[0].Header("Authentication").has_value(), tc.standard_headers) << tc.name;
  }

  fakes_->Queue(
      "GET /api/module/v1/storage-meta/x",
      {{.body = R"({"name":"x","is_temporary":true,"time_to_live_nanoseconds":9,"extra":[1]})"}});
  auto info = c->GetFileInfo(ctx_, "x");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Name, "x");
  EXPECT_TRUE(info->IsTemporary);
  EXPECT_EQ(info->TimeToLiveNanoseconds, 9);
}

TEST_F(StorageClientTest, BadStatusesAreNotRetried) {
  auto c = client();
  fakes_->Queue("POST /api/module/v1/storage/make-permanent/f1",
                {{.status = 500, .body = R"({"message":"x"})"}});
  const base::Error err = c->MakePermanent(ctx_, "f1");
  EXPECT_EQ(
      err.Text(),
      "tools storage_client client MakePermanent Do failed: tools discovery_client "
      "DiscoveryWrapper Do failed: attempts ended: tools storage_client client MakePermanent "
      "response failed: status code 500 Internal Server Error - response {\"message\":\"x\"}");
  EXPECT_EQ(StorageRequests().size(), 1u);

  fakes_->Queue("GET /api/health-check", {{.status = 500}});
  EXPECT_FALSE(c->HealthCheck(ctx_)) << "any answer counts";
}

TEST_F(StorageClientTest, BaseURLKeepsItsQueryAndLosesItsPath) {
  fakes_->RegisterService("file-storage", fakes_->StorageURL() + "/prefix?token=a%20b");
  ASSERT_TRUE(client()->GetFromStorage(ctx_, "key.json", true));
  const auto sent = StorageRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/module/v1/storage/key.json");
  EXPECT_EQ(sent[0].query, "token=a+b&zip=true");
}

TEST_F(StorageClientTest, CallsWithoutAnswerAreRepeatedThreeTimesButUploadsOnce) {
  fakes_->RegisterService("file-storage", kDeadAddress);
  auto c = client();
  const base::Error err = c->MakePermanent(ctx_, "f1");
  EXPECT_THAT(err,
              ErrorText(StartsWith("tools storage_client client MakePermanent Do failed: tools "
                                   "discovery_client DiscoveryWrapper Do failed: attempts ended: "
                                   "tools storage_client client MakePermanent Post failed: ")));
  std::vector<std::string> attempts;
  for (const auto& record : logger_->Matching("DiscoveryWrapper Do failed [")) {
    attempts.push_back(record.message.substr(0, record.message.find(']') + 1));
  }
  EXPECT_THAT(attempts, ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]",
                                    "tools discovery_client DiscoveryWrapper Do failed [1/3]",
                                    "tools discovery_client DiscoveryWrapper Do failed [2/3]"));
  EXPECT_EQ(fakes_->Count("GET /api/v1/discovery/file-storage"), 4u);

  fakes_->ClearRequests();
  logger_->Clear();
  auto put = c->PutFile(ctx_, {.File = std::make_shared<StringReader>("data"), .Filename = "a"});
  ASSERT_FALSE(put);
  EXPECT_THAT(put, ErrorContains("tools storage_client client PutFile Put failed: "));
  EXPECT_EQ(logger_->Matching("DiscoveryWrapper Do failed [").size(), 1u);
  EXPECT_EQ(fakes_->Count("GET /api/v1/discovery/file-storage"), 0u) << "no restore, no retry";
}

TEST_F(StorageClientTest, UploadsAreStreamedMultipartForms) {
  auto c = client();
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto stored = c->PutFile(
      ctx_, {.File = std::make_shared<StringReader>(content), .Filename = "k\"ey\r\n.json"});
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->Name, "upload-1");
  auto tmp = c->PutFileTmp(ctx_, {.File = std::make_shared<StringReader>("tmp"),
                                  .Filename = "t.txt",
                                  .TimeToLiveNanoseconds = 60000000000});
  ASSERT_THAT(tmp, IsOk());

  const auto sent = StorageRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Key(), "PUT /api/module/v1/persistent-storage");
  EXPECT_EQ(sent[0].Header("Module-Name"), "ruzovezu-vod");
  EXPECT_TRUE(sent[0].Header("Authentication").has_value());
  EXPECT_THAT(*sent[0].Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  auto parts = ::tools::fakes::ParseMultipart(*sent[0].Header("Content-Type"), sent[0].body);
  ASSERT_THAT(parts, IsOk());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "k\"ey%0D%0A.json");
  EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[0].data, content);

  EXPECT_EQ(sent[1].Key(), "PUT /api/module/v1/storage");
  EXPECT_FALSE(sent[1].Header("Module-Name").has_value());
  EXPECT_FALSE(sent[1].Header("Authentication").has_value());
  auto tmp_parts = ::tools::fakes::ParseMultipart(*sent[1].Header("Content-Type"), sent[1].body);
  ASSERT_THAT(tmp_parts, IsOk());
  ASSERT_EQ(tmp_parts->size(), 2u);
  EXPECT_EQ((*tmp_parts)[0].data, "tmp");
  EXPECT_EQ((*tmp_parts)[1].name, "time_to_live_nanoseconds");
  EXPECT_EQ((*tmp_parts)[1].data, "60000000000");
}

// A file whose reading fails half-way.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(base::Error err) : err_(std::move(err)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (sent_) return base::Fail(err_);
    sent_ = true;
    std::fill_n(buffer, std::min<size_t>(size, 10), 'x');
    return std::min<size_t>(size, 10);
  }

 private:
  base::Error err_;
  bool sent_ = false;
};

TEST_F(StorageClientTest, AFailingFileFailsTheUpload) {
  const base::Error broken = base::Error::New("disk read failed");
  auto put =
      client()->PutFile(ctx_, {.File = std::make_shared<FailingReader>(broken), .Filename = "a"});
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), broken)) << put.error();
  EXPECT_THAT(put, ErrorContains("tools storage_client client PutFile Put failed: "));
}

TEST_F(StorageClientTest, UnreachableDiscoveryEndsWithBadGateway) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, 7s);
  auto download = client(kDeadAddress)->GetFromStorage(ctx, "key.json", false);
  ASSERT_FALSE(download);
  const auto* service_error = server_errors::AsServiceError(download.error());
  ASSERT_NE(service_error, nullptr) << download.error();
  EXPECT_EQ(service_error->HttpCode, 502);
  EXPECT_EQ(service_error->Title, "Bad gateway");
  EXPECT_EQ(service_error->Message, "file-storage can't be reached");
  EXPECT_THAT(download, ErrorText(StartsWith(
                            "tools storage_client client Get Do failed: tools discovery_client "
                            "DiscoveryWrapper Do getURL failed: ")));
  // One look-up a second: about seven in seven seconds.
  const size_t lookups =
      logger_->Matching("tools discovery_client restoreURL Discovery failed").size();
  EXPECT_GE(lookups, 5u);
  EXPECT_LE(lookups, 8u);
  EXPECT_TRUE(StorageRequests().empty());
}

TEST_F(StorageClientTest, ConstructionNeedsItsDependencies) {
  auto discovery = discovery_client::NewClient(http_.get(), {.DiscoveryAddress = kDeadAddress});
  EXPECT_DEATH(NewClient(nullptr, discovery.get(), "x"),
               "storage_client NewClient: http client is nil!");
  EXPECT_DEATH(NewClient(http_.get(), nullptr, "x"), "discovery client is nil!");
}

}  // namespace
}  // namespace zeduve::tools::remote::storage_client
