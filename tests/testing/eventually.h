// Waiting in tests for something another process or thread does, for a bounded time.
#pragma once

#include <chrono>
#include <functional>

namespace tests::testing {

// Polls `done` every `interval` for at most `limit`; whether it came true.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace tests::testing
