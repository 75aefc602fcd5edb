// Durations written the way operators read them in log records: "1s", "1.5s", "250ms", "1m30s".
#pragma once

#include <chrono>
#include <string>

namespace base {

// The shortest exact form with units h, m, s, ms, µs or ns, as in "2h0m0s", "1m0s", "10s",
// "1.234567ms"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace base
