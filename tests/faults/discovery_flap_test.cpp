// Discovery that flaps while the heartbeat runs: it forgets the service, goes away altogether,
// comes back having lost its registry, refuses registrations for a while. The registration
// service with the real discovery client talks to the platform's discovery fake over loopback
// HTTP through a link the test cuts and restores. The heartbeat interval is 100 ms instead of the
// 30 s of a deployment, and backoff seconds last 10 ms, so that many flaps fit in a few seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "base/http/testing/test_client.h"
#include "base/proc_stat.h"
#include "base/testing/matchers.h"
#include "tests/e2e/link.h"
#include "tests/faults/fault_kit.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/remote/discovery-service/discovery_service.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace tests::faults {
namespace {

using namespace std::chrono_literals;
namespace remote = zeduve::tools::remote;
using base::testing::IsOk;

constexpr char kRegister[] = "POST /api/module/v1/discovery";
constexpr char kHeartbeat[] = "PUT /api/module/v1/discovery/ruzovezu-vod";
constexpr auto kInterval = 100ms;

int ownThreads() {
  auto stat = base::ReadProcStat();
  return stat ? stat->threads : -1;
}

// One way discovery misbehaves, applied while the heartbeat runs, and the registration requests
// it must cause: none while discovery still knows the service, one when it forgot it, and one
// more for each registration it refuses.
struct Flap {
  const char* name;
  std::function<void(tools::fakes::PlatformFakes&, e2e::Link&)> apply;
  size_t registrations;
};

const std::vector<Flap>& flaps() {
  static const std::vector<Flap> table{
      {"forgets the service", [](auto& fakes, auto&) { fakes.UnregisterService("ruzovezu-vod"); },
       1},
      {"unreachable for five heartbeats",
       [](auto&, auto& link) {
         link.Cut();
         std::this_thread::sleep_for(5 * kInterval);
         link.Restore();
       },
       0},
      {"restarts with an empty registry",
       [](auto& fakes, auto& link) {
         link.Cut();
         fakes.UnregisterService("ruzovezu-vod");
         std::this_thread::sleep_for(3 * kInterval);
         link.Restore();
       },
       1},
      {"forgets, then refuses two registrations",
       [](auto& fakes, auto&) {
         fakes.Queue(kRegister, {{.status = 503}, {.status = 503}});
         fakes.UnregisterService("ruzovezu-vod");
       },
       3},
  };
  return table;
}

// Each flap three times over: after each the service is registered again exactly when discovery
// forgot it, heartbeats never run two at
// once (no more of them than ticks of the interval), deregistration names the first identifier,
// and the process holds no more threads at the end than after the first round.
TEST(DiscoveryFlapTest, RegistersAgainWhenForgottenWithoutDuplicateHeartbeatsOrThreadGrowth) {
  tools::fakes::PlatformFakes fakes({});
  ASSERT_FALSE(fakes.Start());
  const uint16_t discovery_port = static_cast<uint16_t>(
      std::stoi(fakes.DiscoveryURL().substr(fakes.DiscoveryURL().rfind(':') + 1)));
  e2e::Link link(discovery_port);
  const std::string address = "http://127.0.0.1:" + std::to_string(link.port());
  auto logger = std::make_shared<zeduve::tools::testing::CapturingLogger>();
  auto http = remote::NewHTTPClientService();
  auto client =
      remote::discovery_client::NewClient(http.get(),
                                          {.BackURL = "http://127.0.0.1:6068",
                                           .Name = "ruzovezu-vod",
                                           .DisplayName = "Ruzovezu-vod",
                                           .Type = "plugin_sql",
                                           .DiscoveryAddress = address},
                                          {remote::discovery_client::ClientWithLogger(logger)});
  auto sleeper = [](const base::Context& ctx, std::chrono::seconds wait) {
    return ctx.WaitFor(std::chrono::milliseconds(wait) / 100);
  };
  auto service = remote::discovery_service::NewService(
      client.get(), kInterval,
      {remote::discovery_service::ServiceWithLogger(logger),
       remote::discovery_service::ServiceWithBackoffSleeper(sleeper)});

  // Registered means discovery finds the service and a heartbeat has been accepted since.
  auto registered = [&] {
    base::http::testing::TestClient lookup(discovery_port, 5s);
    auto answer = lookup.Do("GET", "/api/v1/discovery/ruzovezu-vod");
    return answer && answer->status == 200;
  };

  const auto started = std::chrono::steady_clock::now();
  auto id = service->Register(base::Context::Background(), {.Address = address});
  ASSERT_THAT(id, IsOk());
  int baseline_threads = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Flap& flap : flaps()) {
      SCOPED_TRACE(::testing::Message() << flap.name << ", round " << round);
      const size_t registers_before = fakes.Count(kRegister);
      const size_t heartbeats_before = fakes.Count(kHeartbeat);
      flap.apply(fakes, link);
      // Settled: registered, and two heartbeats since, so a lost registration would have shown.
      ASSERT_TRUE(Eventually([&] {
        return registered() && fakes.Count(kHeartbeat) >= heartbeats_before + 2;
      })) << "not registered again";
      EXPECT_EQ(fakes.Count(kRegister) - registers_before, flap.registrations);
    }
    if (round == 0) baseline_threads = ownThreads();
  }
  const auto heartbeats = fakes.Requests(kHeartbeat);
  EXPECT_TRUE(service->Deregister(base::Context::Background(), address, *id));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(fakes.Count("DELETE /api/module/v1/discovery/" + std::to_string(*id)), 1u)
      << "deregistration must name the first identifier";
  // A fixed-rate ticker fires at most elapsed / interval + 1 times; a second heartbeat task or a
  // heartbeat running beside a re-registration would exceed it.
  EXPECT_LE(static_cast<int64_t>(heartbeats.size()), elapsed / kInterval + 1);
  const size_t after = fakes.Count(kHeartbeat);
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(fakes.Count(kHeartbeat), after) << "heartbeats go on after deregistration";
  int threads = 0;
  EXPECT_TRUE(Eventually([&] {
    threads = ownThreads();
    return threads <= baseline_threads;
  })) << "threads "
      << threads << ", were " << baseline_threads << " after the first round";
  std::cout << "discovery flapping: " << heartbeats.size() << " heartbeats and "
            << fakes.Count(kRegister) << " registrations in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms; threads " << baseline_threads << " -> " << threads << "\n";
}

}  // namespace
}  // namespace tests::faults
