// The offset of a time zone from UTC at an instant, remembered for the spans between the zone's
// transitions: the load writes local times of many rows, mostly near one another, and asking the
// zone for each costs as much as writing the rest of the value.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <cstdint>

namespace internal::ruzovezu_vod::plugin_use_case {

// Not thread-safe: one per thread.
class ZoneOffsets {
 public:
  explicit ZoneOffsets(absl::TimeZone zone) : zone_(zone) {}

  // Seconds east of UTC at `unix_seconds`, as zone.At(...).offset tells.
  int32_t At(int64_t unix_seconds);

 private:
  // [from, to): no transition of the zone falls inside.
  struct Span {
    int64_t from = 1;
    int64_t to = 0;  // empty until filled
    int32_t offset = 0;
  };

  Span spanAround(int64_t unix_seconds, int32_t offset) const;

  absl::TimeZone zone_;
  // A few spans, replaced in turn: columns of different eras (a birth date and a creation time)
  // each keep theirs.
  std::array<Span, 4> spans_;
  size_t next_ = 0;
};

}  // namespace internal::ruzovezu_vod::plugin_use_case
