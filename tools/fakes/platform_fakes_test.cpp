/*
 * Tests the multipart parser directly and the two fake services over real loopback HTTP. The
 * fixture gives each test its own folder and its own started PlatformFakes on free ports. Tests
 * then send requests with a client and check the answers, and where needed program answers or read
 * the recorded requests through the object itself.
 */
#include "tools/fakes/platform_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http/testing/test_client.h"
#include "base/testing/matchers.h"

namespace tools::fakes {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

// The good form covers an escaped quote in a filename, a part without a filename and the closing
// delimiter. The broken forms each fail at a different check of the parser.
TEST(ParseMultipartTest, AcceptsWellFormedFormsAndRejectsBrokenOnes) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string good =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".json\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{\"k\":1}\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"ttl\"\r\n\r\n42\r\n--XyZ--\r\n";
  auto parts = ParseMultipart(type, good);
  ASSERT_THAT(parts, IsOk());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "a \"b\".json");
  EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[0].data, "{\"k\":1}");
  EXPECT_EQ((*parts)[1].name, "ttl");
  EXPECT_EQ((*parts)[1].filename, std::nullopt);
  EXPECT_EQ((*parts)[1].data, "42");

  struct Case {
    std::string content_type;
    std::string body;
  };
  // Cutting 9 characters removes `--XyZ--` and the final line break, so the second part has no
  // delimiter after its data. The `junk` case fails because the body must start with the boundary.
  const Case broken[] = {
      {"application/json", good},
      {"multipart/form-data", good},
      {type, good.substr(0, good.size() - 9)},                              // no closing delimiter
      {type, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n"},  // no disposition
      {type, "junk" + good},
  };
  for (const auto& c : broken) {
    EXPECT_FALSE(ParseMultipart(c.content_type, c.body)) << c.content_type << " " << c.body;
  }
}

// Owns the folder and the fakes that serve it.
class PlatformFakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("fakes-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "static");
    std::ofstream(dir_ / "key.json") << "secret";
    std::ofstream(dir_ / "static" / "logo.svg") << "<svg/>";
    fakes_ = std::make_unique<PlatformFakes>(PlatformFakes::Options{.files_dir = dir_.string()});
    // An Error converts to true on failure, so false means that both servers are up.
    ASSERT_FALSE(fakes_->Start());
  }
  void TearDown() override {
    // Stops the servers before their folder is deleted.
    fakes_.reset();
    std::filesystem::remove_all(dir_);
  }

  static uint16_t port(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  std::filesystem::path dir_;
  std::unique_ptr<PlatformFakes> fakes_;
};

// Starts with the entry that Start registers for the storage service, then takes `svc` through
// registration, look-up and removal.
TEST_F(PlatformFakesTest, DiscoveryRegistryLifecycle) {
  base::http::testing::TestClient client(port(fakes_->DiscoveryURL()));
  auto storage = client.Do("GET", "/api/v1/discovery/file-storage");
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->status, 200);
  EXPECT_THAT(storage->body, HasSubstr("\"back_url\":\"" + fakes_->StorageURL() + "\""));

  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 404);
  auto registered =
      client.Do("POST", "/api/module/v1/discovery", R"({"name":"svc","back_url":"http://x:1"})");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200);
  EXPECT_THAT(registered->body, HasSubstr("\"uuid\":"));
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 200);
  // Counts `file-storage` and `svc`.
  EXPECT_THAT(client.Do("GET", "/api/v1/discovery")->body, HasSubstr("\"total\":2"));
  // Cuts the id out of `{"uuid":1002}`: the prefix is 8 characters and the closing brace one more,
  // so 13 - 9 = 4 characters remain. DELETE expects this id, not the name.
  const std::string id = registered->body.substr(8, registered->body.size() - 9);
  EXPECT_EQ(client.Do("DELETE", "/api/module/v1/discovery/" + id)->status, 200);
  EXPECT_EQ(client.Do("GET", "/api/v1/discovery/svc")->status, 404);
}

// `svc` is never registered here, so a status other than 404 shows that a programmed answer was
// used.
TEST_F(PlatformFakesTest, ProgrammedAnswersComeFirstAndRequestsAreRecorded) {
  base::http::testing::TestClient client(port(fakes_->DiscoveryURL()));
  // Both kinds of answer are set for one key to check that the queue is used up before the
  // standing answer applies.
  fakes_->Queue("PUT /api/module/v1/discovery/svc", {{.status = 503}, {.status = 500}});
  fakes_->Always("PUT /api/module/v1/discovery/svc", {.status = 202});
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc", "", "X-Test: 1\r\n")->status, 503);
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 500);
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 202);
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 202);
  const auto requests = fakes_->Requests("PUT /api/module/v1/discovery/svc");
  ASSERT_EQ(requests.size(), 4u);
  // The header was sent as `X-Test`; the look-up ignores case.
  EXPECT_EQ(requests[0].Header("x-test"), "1");
  EXPECT_EQ(requests[1].Header("x-test"), std::nullopt);
  fakes_->ClearAnswers();
  // Without programmed answers the default handler runs again and does not know the name.
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/svc")->status, 404);
}

TEST_F(PlatformFakesTest, StorageServesFilesFromTheFolderOnly) {
  base::http::testing::TestClient client(port(fakes_->StorageURL()));
  // The query is not part of the file name, so this reads key.json.
  auto key = client.Do("GET", "/api/module/v1/storage/key.json?zip=false");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  EXPECT_EQ(key->body, "secret");
  EXPECT_EQ(client.Do("GET", "/api/module/v1/static/logo.svg")->body, "<svg/>");
  EXPECT_EQ(client.Do("GET", "/api/module/v1/storage/missing.json")->status, 404);
  // Normalised, this name is `../etc/passwd`, which filePath refuses. The next request tries a
  // similar climb with the dots percent-encoded.
  EXPECT_EQ(client.Do("GET", "/api/module/v1/storage/static/../../etc/passwd")->status, 404);
  EXPECT_EQ(client.Do("GET", "/api/module/v1/storage/%2E%2E/%2E%2E/etc/passwd")->status, 404);
}

// Sends a form through one PUT route, reads the file back, then sends a broken body to the other
// route.
TEST_F(PlatformFakesTest, UploadsAreParsedAndStored) {
  base::http::testing::TestClient client(port(fakes_->StorageURL()));
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k.json\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--b--\r\n";
  auto stored = client.Do("PUT", "/api/module/v1/persistent-storage", body,
                          "Content-Type: multipart/form-data; boundary=b\r\n");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_THAT(stored->body, HasSubstr("\"original_name\":\"k.json\""));
  // A new instance numbers uploads from 1, so the first id is known in advance.
  EXPECT_EQ(client.Do("GET", "/api/module/v1/storage/upload-1")->body, "DATA");
  // The content type is valid, but the body does not start with `--b`, so the parser's error
  // becomes status 400.
  auto bad = client.Do("PUT", "/api/module/v1/storage", "not a form",
                       "Content-Type: multipart/form-data; boundary=b\r\n");
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace tools::fakes
