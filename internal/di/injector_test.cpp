#include "internal/di/injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/testing/matchers.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

namespace internal::di {
namespace {

using base::testing::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetDefaults(cfg_);
    // A listener in the broker's place shows whether anything dialled it.
    cfg_.RabbitMQ.Port = std::to_string(broker_.local_endpoint().port());
    cfg_.RabbitMQ.Password = "never-shown";
    saved_hook_ = providePluginUseCase;
    providePluginUseCase = [this](const Deps& deps) {
      seen_.push_back(deps);
      return internal::ruzovezu_vod::plugin_use_case::NewUseCase(deps.StorageClient, {});
    };
  }
  void TearDown() override { providePluginUseCase = saved_hook_; }

  bool BrokerDialled() {
    broker_.non_blocking(true);
    boost::asio::ip::tcp::socket peer(io_);
    boost::system::error_code error;
    broker_.accept(peer, error);
    return !error;
  }

  config::Config cfg_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor broker_{
      io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  PluginUseCaseProvider saved_hook_;
  std::vector<Deps> seen_;
  Container container_{cfg_,
                       std::make_shared<zeduve::tools::logging::system_logger::SystemLogger>()};
};

TEST_F(ContainerTest, ServingGraphSharesOneClientOfEachKindAndLeavesTheBrokerAlone) {
  api::http::Server* server = &container_.HttpServer();
  auto* registry = &container_.DiscoveryService();
  EXPECT_EQ(&container_.HttpServer(), server);
  EXPECT_EQ(&container_.DiscoveryService(), registry);

  ASSERT_EQ(seen_.size(), 1u) << "the use case is built once";
  EXPECT_EQ(seen_[0].StorageClient, &container_.StorageClient());
  EXPECT_EQ(seen_[0].HttpService, &container_.HTTPClientService());
  EXPECT_FALSE(BrokerDialled()) << "the broker is dialled only when asked for";
}

TEST_F(ContainerTest, BrokerFailureNamesTheAddressAndNotThePassword) {
  broker_.close();  // nothing listens there now
  auto connection = container_.Rabbit();
  ASSERT_FALSE(connection);
  const std::string text = connection.error().Text();
  EXPECT_THAT(text, StartsWith("di - provideRabbit Dial failed: di provideRabbit Dial failed: dial "
                               "tcp 127.0.0.1:" +
                               cfg_.RabbitMQ.Port));
  EXPECT_THAT(text, Not(HasSubstr("never-shown")));

  cfg_.RabbitMQ.Port = "not-a-port";
  EXPECT_THAT(container_.Rabbit(),
              ErrorText(StartsWith(
                  "di - provideRabbit Dial failed: di provideRabbit Dial failed: invalid")));
}

TEST_F(ContainerTest, AMissingUseCaseHookIsABuildDefect) {
  providePluginUseCase = nullptr;
  EXPECT_DEATH((void)container_.HttpServer(), "di Container: providePluginUseCase is nil!");
}

}  // namespace
}  // namespace internal::di
