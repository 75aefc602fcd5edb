/*
 * Compares the formatter with a table covering zero, fractions, a negative value, and the zero
 * minutes and seconds kept after a larger unit.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeOperatorsReadThem) {
  const struct {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0s"},    {999ns, "999ns"}, {1500ns, "1.5µs"}, {1234567ns, "1.234567ms"},
      {1s, "1s"},     {1500ms, "1.5s"}, {15s, "15s"},      {60s, "1m0s"},
      {90s, "1m30s"}, {2h, "2h0m0s"},   {-3s, "-3s"},      {30s, "30s"},
  };
  // The raw count tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace base
