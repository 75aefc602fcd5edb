#include "internal/remote/storage-client/storage_client.h"

#include <gtest/gtest.h>

#include "internal/remote/discovery-client/discovery_client.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace internal::remote::storage_client {
namespace {

TEST(ServiceStorageClientTest, CallsCarryTheServiceName) {
  ::tools::fakes::PlatformFakes fakes({});
  ASSERT_FALSE(fakes.Start());
  config::Config cfg;
  config::SetDefaults(cfg);
  cfg.Discovery.Url = fakes.DiscoveryURL();
  auto http = zeduve::tools::remote::NewHTTPClientService();
  auto logger = std::make_shared<zeduve::tools::testing::CapturingLogger>();
  auto discovery = discovery_client::NewClient(http.get(), cfg, logger);
  auto storage = NewClient(http.get(), discovery.get(), logger);

  EXPECT_FALSE(storage->MakePermanent(base::Context::Background(), "f1"));
  const auto sent = fakes.Requests("POST /api/module/v1/storage/make-permanent/f1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Module-Name"), "ruzovezu-vod");
  EXPECT_DEATH(NewClient(http.get(), nullptr, logger), "discovery client is nil!");
  EXPECT_DEATH(NewClient(nullptr, discovery.get(), logger), "http client is nil!");
}

}  // namespace
}  // namespace internal::remote::storage_client
