#include "internal/remote/discovery-client/discovery_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/testing/capturing_logger.h"
#include "zeduve/tools/version.h"

namespace internal::remote::discovery_client {
namespace {

using base::testing::ErrorText;
using ::testing::StartsWith;

TEST(ServiceDiscoveryClientTest, RegistersWithTheServiceIdentity) {
  ::tools::fakes::PlatformFakes fakes({});
  ASSERT_FALSE(fakes.Start());
  config::Config cfg;
  config::SetDefaults(cfg);
  cfg.Discovery.Url = fakes.DiscoveryURL();
  ASSERT_FALSE(ValidateAddresses(cfg));
  zeduve::tools::SetVersion("2.10.2");

  auto logger = std::make_shared<zeduve::tools::testing::CapturingLogger>();
  auto http = zeduve::tools::remote::NewHTTPClientService();
  auto client = NewClient(http.get(), cfg, logger);
  auto [ok, id] = client->Register(base::Context::Background(), cfg.Discovery.Url, std::nullopt);
  EXPECT_TRUE(ok);
  const auto sent = fakes.Requests("POST /api/module/v1/discovery");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6068","version":"2.10.2",)"
            R"("name":"ruzovezu-vod","display_name":"Ruzovezu-vod","type":"plugin_sql"})");
  EXPECT_EQ(logger->Matching("Trying to register").size(), 1u);
}

TEST(ServiceDiscoveryClientTest, MalformedAddressesStopStartUp) {
  config::Config cfg;
  config::SetDefaults(cfg);
  EXPECT_FALSE(ValidateAddresses(cfg));
  cfg.Discovery.Url = "127.0.0.1:6011";
  EXPECT_THAT(ValidateAddresses(cfg),
              ErrorText(StartsWith("discovery.url is not a valid address")));
  config::SetDefaults(cfg);
  cfg.Module.BackUrl = "http://127.0.0.1:60680000";
  EXPECT_THAT(ValidateAddresses(cfg),
              ErrorText(StartsWith("module.back_url is not a valid address")));
  EXPECT_DEATH(NewClient(nullptr, cfg, nullptr), "http client is nil!");
}

}  // namespace
}  // namespace internal::remote::discovery_client
