#include "base/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base::http {
namespace {

// Runs a burst, lets the workers retire, runs another burst on fresh workers, and ends with
// workers still running tasks: every task runs once, and nothing is left behind (the sanitizer
// runs see the joins).
TEST(WorkerPool, RunsEveryTaskAcrossRetirementsAndJoinsOnDestruction) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(8, std::chrono::seconds(1));
    auto burst = [&] {
      for (int i = 0; i < 20; ++i) {
        pool.Submit([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ++ran;
        });
      }
    };
    burst();
    for (int i = 0; i < 200 && ran < 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every worker retires
    burst();
    for (int i = 0; i < 200 && ran < 40; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran, 40);
    burst();  // the destructor waits for these
  }
  EXPECT_EQ(ran, 60);
}

}  // namespace
}  // namespace base::http
