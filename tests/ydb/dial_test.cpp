// Dials given up part-way: whenever the caller's context ends during the connection attempt, the
// connection goes with the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "tests/testing/eventually.h"
#include "ydb/testing/lite_fixture.h"

namespace ydb {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::startLite;
using testing::testContext;

// The inodes of this process's sockets.
std::set<std::string> ownSockets() {
  std::set<std::string> inodes;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// This process's TCP connections to `port` on this machine, from the kernel's tables.
int connectionsTo(int port) {
  const std::set<std::string> own = ownSockets();
  int count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && own.contains(inode)) {
        ++count;
      }
    }
  }
  return count;
}

// The caller's context ends at moments spread over the whole attempt, from before the TCP
// connection to after the server's first frames: gRPC 1.51 loses a connection whose channel goes
// between its handshake and the server's SETTINGS frame, which such a give-up used to hit about
// once in a few hundred dials here.
TEST(AbandonedDialTest, EveryConnectionGoesWithItsDriver) {
  auto lite = startLite({"--user", "root:secret"});
  ASSERT_NE(lite, nullptr);
  // The typical dial (the median of some) sets the scale of the moments to give up at.
  std::vector<std::chrono::steady_clock::duration> dials;
  for (int i = 0; i < 21; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto driver = Driver::Open(testContext(), lite->address(), {});
    ASSERT_THAT(driver, IsOk());
    dials.push_back(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE((*driver)->Close(testContext()));
  }
  std::nth_element(dials.begin(), dials.begin() + 10, dials.end());
  // Four dialling at once, as a burst of requests would: each give-up then lands at a different
  // moment of its attempt.
  constexpr int kThreads = 4;
  constexpr int kDials = 750;  // each
  const auto span = dials[10];
  std::atomic<int> opened{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDials; ++i) {
          auto [ctx, cancel] =
              base::WithTimeout(testContext(), span * ((i * 7 + t * 13) % 100) / 100);
          auto driver = Driver::Open(ctx, lite->address(), {});
          cancel();
          if (driver) {
            ++opened;
            EXPECT_FALSE((*driver)->Close(testContext()));
          }
        }
      });
    }
  }
  std::cout << "abandoned dials: " << kThreads * kDials - opened << " of " << kThreads * kDials
            << " given up over "
            << std::chrono::duration_cast<std::chrono::microseconds>(span).count() << " us\n";
  int left = 0;
  EXPECT_TRUE(tests::testing::Eventually(
      [&] {
        left = connectionsTo(lite->port());
        return left == 0;
      },
      5s))
      << left << " connections to ydb-lite outlived their drivers";
}

}  // namespace
}  // namespace ydb
