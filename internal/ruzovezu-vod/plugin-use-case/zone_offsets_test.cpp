// The remembered offsets agree with the zone's own at every instant: around each transition, in
// the distant past and future, and in an order that jumps between spans.
#include "internal/ruzovezu-vod/plugin-use-case/zone_offsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

// Instants worth asking about in `zone`: a second before, at and after each of its transitions
// between 1850 and 2100, and a spread over far more than any date type holds.
std::vector<int64_t> probeInstants(const absl::TimeZone& zone) {
  std::vector<int64_t> out;
  absl::Time t = absl::FromUnixSeconds(-3'786'825'600);         // 1850
  const absl::Time end = absl::FromUnixSeconds(4'102'444'800);  // 2100
  absl::TimeZone::CivilTransition transition;
  for (int n = 0; n < 2000 && t < end && zone.NextTransition(t, &transition); ++n) {
    t = zone.At(transition.to).trans;
    for (int64_t delta : {-3601, -1, 0, 1, 3600}) out.push_back(absl::ToUnixSeconds(t) + delta);
  }
  for (int64_t s = -400'000'000'000; s <= 400'000'000'000; s += 7'777'777'777) out.push_back(s);
  for (int64_t s = 0; s < 3 * 86400; s += 3600) out.push_back(s);
  return out;
}

TEST(ZoneOffsetsTest, AgreeWithTheZoneInOrderAndShuffled) {
  for (const char* name : {"UTC", "America/New_York", "Europe/Moscow", "Australia/Lord_Howe",
                           "Asia/Kathmandu", "Africa/Casablanca", "Pacific/Apia"}) {
    absl::TimeZone zone;
    ASSERT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
    std::vector<int64_t> instants = probeInstants(zone);
    std::vector<int64_t> shuffled = instants;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto* order : {&instants, &shuffled}) {
      ZoneOffsets offsets(zone);
      for (int64_t s : *order) {
        ASSERT_EQ(offsets.At(s), zone.At(absl::FromUnixSeconds(s)).offset)
            << name << " at " << s << (order == &shuffled ? " (shuffled)" : "");
      }
    }
  }
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
