/*
 * Runs the service against a fake discovery service and checks that it registers, stays registered
 * and withdraws. Tests script the fake's answers under request keys, obtain a service from the
 * fixture, then judge it by the requests the fake counted, the waits the backoff asked for and the
 * records the logger captured. The heartbeat interval is one hour unless a test shortens it, so
 * heartbeats do not disturb the counts. A test that registers successfully also deregisters before
 * it ends, which stops the heartbeat task while the fixture still exists.
 */
#include "zeduve/tools/remote/discovery-service/discovery_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools::remote::discovery_service {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

// Method and path together form the key under which the fake queues answers and counts requests,
// so a key must match what the client sends exactly.
constexpr const char* kRegister = "POST /api/module/v1/discovery";
constexpr const char* kLookup = "GET /api/v1/discovery/ruzovezu-vod";
constexpr const char* kHeartbeat = "PUT /api/module/v1/discovery/ruzovezu-vod";

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fakes_.Start()); }

  // A service on a discovery client of its own, which the fixture keeps for the service's life.
  std::unique_ptr<Interface> service(std::chrono::milliseconds interval = 1h,
                                     const std::string& address = "") {
    // The service only borrows its client. Holding clients by pointer keeps their addresses valid
    // when a second service() call makes the vector grow.
    auto& client = clients_.emplace_back(discovery_client::NewClient(
        http_.get(),
        {.BackURL = "http://127.0.0.1:6068",
         .Name = "ruzovezu-vod",
         .DisplayName = "Ruzovezu-vod",
         .Type = "plugin_sql",
         .DiscoveryAddress = address.empty() ? fakes_.DiscoveryURL() : address},
        {discovery_client::ClientWithLogger(logger_)}));
    // Backoff seconds last 10 ms here; the waits asked for are recorded.
    auto sleeper = [this](const base::Context& ctx, std::chrono::seconds wait) {
      {
        // A registration may also run on the heartbeat task, so a wait can be recorded while the
        // test thread reads the list.
        base::MutexLock lock(mu_);
        waits_.push_back(wait);
      }
      // One second becomes 1000 ms / 100 = 10 ms. Waiting on the context lets a cancellation cut
      // the backoff short, which the cancellation test depends on.
      return ctx.WaitFor(std::chrono::milliseconds(wait) / 100);
    };
    return NewService(client.get(), interval,
                      {ServiceWithLogger(logger_), ServiceWithBackoffSleeper(sleeper)});
  }

  std::vector<std::chrono::seconds> waits() {
    base::MutexLock lock(mu_);
    return waits_;
  }

  // Polls until `done` or about five seconds passed.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return done();
  }

  ::tools::fakes::PlatformFakes fakes_{{}};
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService();
  // Declared after http_ and therefore destroyed before it, since the clients hold a plain pointer
  // to that HTTP service.
  std::vector<std::unique_ptr<discovery_client::Interface>> clients_;
  std::shared_ptr<zeduve::tools::testing::CapturingLogger> logger_ =
      std::make_shared<zeduve::tools::testing::CapturingLogger>();
  base::Context ctx_ = base::Context::Background();
  base::Mutex mu_;
  std::vector<std::chrono::seconds> waits_ GUARDED_BY(mu_);
};

// The two 503 answers cost one wait each and the third answer carries the identifier: three
// requests, two waits.
TEST_F(DiscoveryServiceTest, RegistersAfterTwoUnavailableAnswersWithOneSecondWaits) {
  fakes_.RegisterService("ruzovezu-vod", "http://127.0.0.1:6068");
  fakes_.Queue(kRegister, {{.status = 503}, {.status = 503}, {.body = R"({"uuid":4242})"}});
  auto s = service();
  auto id = s->Register(ctx_, {.Address = fakes_.DiscoveryURL()});
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, 4242u);
  EXPECT_EQ(fakes_.Count(kRegister), 3u);
  EXPECT_THAT(waits(), ElementsAre(1s, 1s)) << "about two seconds in all";
  s->Deregister(ctx_, fakes_.DiscoveryURL(), *id);
}

// A look-up that misses starts the whole round again and not just the look-up. Two 404 answers
// therefore give three registrations as well as three look-ups.
TEST_F(DiscoveryServiceTest, RegistersAgainUntilItFindsItself) {
  fakes_.Queue(kLookup, {{.status = 404}, {.status = 404}});
  auto s = service();
  auto id = s->Register(ctx_, {.Address = fakes_.DiscoveryURL()});
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(fakes_.Count(kRegister), 3u);
  EXPECT_EQ(fakes_.Count(kLookup), 3u);
  s->Deregister(ctx_, fakes_.DiscoveryURL(), *id);
}

TEST_F(DiscoveryServiceTest, EndingTheContextEndsRegistration) {
  struct Case {
    std::string key;
    std::string want;
  };
  // The first case never gets past the registration request. The second is accepted but cannot
  // find itself, so its error carries the additional health check text.
  const Case cases[] = {
      {kRegister,
       "discovery_service service register BackoffRetry failed: "
       "tools sigmoidBackoff BackoffRetry Done failed: context canceled"},
      {kLookup,
       "discovery_service service register HealthCheck failed: please, check back_url: "
       "tools sigmoidBackoff BackoffRetry Done failed: context canceled"},
  };
  for (const auto& c : cases) {
    // Without this the standing 503 for registrations from the first case would keep the second
    // from reaching its look-up.
    fakes_.ClearAnswers();
    fakes_.ClearRequests();
    fakes_.Always(c.key, {.status = 503});
    logger_->Clear();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    // Cancelled once the failing request arrived, whatever the speed of the machine.
    std::thread canceller([&, cancel = cancel] {
      eventually([&] { return fakes_.Count(c.key) >= 1; });
      cancel();
    });
    auto id = service()->Register(ctx, {.Address = fakes_.DiscoveryURL()});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(id);
    EXPECT_THAT(id, ErrorText(c.want));
    const auto logged = logger_->Matching(c.want);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, Level::kError);
  }
}

TEST_F(DiscoveryServiceTest, HeartbeatRegistersAgainOrLogs) {
  auto s = service(100ms);
  // Taken before Register, so the measured span includes the registration itself. The lower bound
  // of 100 ms holds however long that takes.
  const auto registered_at = std::chrono::steady_clock::now();
  auto id = s->Register(ctx_, {.Address = fakes_.DiscoveryURL()});
  ASSERT_THAT(id, IsOk());
  ASSERT_TRUE(eventually([&] { return fakes_.Count(kHeartbeat) >= 1; }));
  EXPECT_GE(fakes_.Requests(kHeartbeat)[0].time - registered_at, 100ms)
      << "the first heartbeat comes one interval after registration";

  fakes_.Queue(kHeartbeat, {{.status = 404}});
  ASSERT_TRUE(eventually([&] { return fakes_.Count(kRegister) == 2; }));
  // The registration follows the failed heartbeat before the next heartbeat.
  std::vector<std::string> order;
  for (const auto& request : fakes_.Requests()) {
    if (request.Key() == kHeartbeat || request.Key() == kRegister) order.push_back(request.Key());
  }
  // The search starts at index 1 to pass over the initial registration, which also guarantees that
  // the result has a predecessor. With the order POST, PUT, PUT, POST it finds index 3, and index
  // 2 must be a heartbeat.
  const auto second_register = std::find(order.begin() + 1, order.end(), kRegister);
  ASSERT_NE(second_register, order.end());
  EXPECT_EQ(*(second_register - 1), kHeartbeat);

  fakes_.Queue(kHeartbeat, {{.status = 500}});
  ASSERT_TRUE(eventually([&] {
    return !logger_->Matching("discovery_client client Register heartbeat failed: heartbeat failed")
                .empty();
  }));
  EXPECT_EQ(fakes_.Count(kRegister), 2u) << "other failures only log";

  // Deregistration names the first identifier, then the heartbeat stops.
  EXPECT_TRUE(s->Deregister(ctx_, fakes_.DiscoveryURL(), *id));
  EXPECT_EQ(fakes_.Count("DELETE /api/module/v1/discovery/" + std::to_string(*id)), 1u);
  const size_t heartbeats = fakes_.Count(kHeartbeat);
  // Three intervals of 100 ms, long enough for a heartbeat task that is still running to show
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fakes_.Count(kHeartbeat), heartbeats);
}

// Answers take 200 ms while the interval is 50 ms. Overlapping heartbeats would arrive about 50 ms
// apart; waiting for each answer keeps arrivals at least 200 ms apart.
TEST_F(DiscoveryServiceTest, HeartbeatsNeverOverlap) {
  fakes_.Always(kHeartbeat, {.delay = 200ms});
  auto s = service(50ms);
  auto id = s->Register(ctx_, {.Address = fakes_.DiscoveryURL()});
  ASSERT_THAT(id, IsOk());
  ASSERT_TRUE(eventually([&] { return fakes_.Count(kHeartbeat) >= 3; }));
  s->Deregister(ctx_, fakes_.DiscoveryURL(), *id);
  const auto beats = fakes_.Requests(kHeartbeat);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(beats[i].time - beats[i - 1].time, 200ms) << "heartbeat " << i;
  }
}

TEST_F(DiscoveryServiceTest, DeregistrationWithoutAnswerIsLogged) {
  // No server is expected on port 1, so the connection fails and no answer arrives. Deregister is
  // called without a preceding Register, with an arbitrary identifier.
  auto s = service(1h, "http://127.0.0.1:1");
  EXPECT_FALSE(s->Deregister(ctx_, "http://127.0.0.1:1", 5));
  const auto logged = logger_->Matching("discovery_service service Deregister Deregister failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::kError);
  EXPECT_DEATH(NewService(nullptr, 1s), "discovery_service NewService: discovery client is nil!");
}

}  // namespace
}  // namespace zeduve::tools::remote::discovery_service
