#include "internal/ruzovezu-vod/plugin-use-case/zone_offsets.h"

#include <limits>

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

constexpr int64_t kNoStart = std::numeric_limits<int64_t>::min();
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

}  // namespace

int32_t ZoneOffsets::At(int64_t unix_seconds) {
  for (const Span& span : spans_) {
    if (unix_seconds >= span.from && unix_seconds < span.to) return span.offset;
  }
  const int32_t offset = zone_.At(absl::FromUnixSeconds(unix_seconds)).offset;
  spans_[next_] = spanAround(unix_seconds, offset);
  next_ = (next_ + 1) % spans_.size();
  return offset;
}

ZoneOffsets::Span ZoneOffsets::spanAround(int64_t unix_seconds, int32_t offset) const {
  const Span just_this{unix_seconds, unix_seconds + 1, offset};
  const absl::Time instant = absl::FromUnixSeconds(unix_seconds);
  absl::TimeZone::CivilTransition transition;
  // The instant of a transition is where its civil time after the jump begins.
  auto instant_of = [this](const absl::TimeZone::CivilTransition& t) {
    return absl::ToUnixSeconds(zone_.At(t.to).trans);
  };
  Span span{kNoStart, kNoEnd, offset};
  const bool before = zone_.PrevTransition(instant + absl::Seconds(1), &transition);
  if (before) span.from = instant_of(transition);
  if (zone_.NextTransition(instant, &transition)) {
    span.to = instant_of(transition);
  } else if (before) {
    // Past the transitions the zone lists, its rule may still move the offset: the library
    // leaves undefined what it reports there, so nothing is remembered.
    return just_this;
  }
  // The transitions must agree with the offsets the zone gives at both ends of the span.
  if (span.from > unix_seconds || span.to <= unix_seconds) return just_this;
  if (span.from != kNoStart && zone_.At(absl::FromUnixSeconds(span.from)).offset != offset) {
    return just_this;
  }
  if (span.to != kNoEnd && zone_.At(absl::FromUnixSeconds(span.to - 1)).offset != offset) {
    return just_this;
  }
  return span;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
