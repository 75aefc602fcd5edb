#include "zeduve/tools/types/value.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/base64.h"

namespace zeduve::tools::types {

std::string FormatRFC3339(const Time& time) {
  // Civil time in 64-bit years: wide date types reach far beyond what std::chrono::year holds.
  const absl::CivilSecond civil = absl::ToCivilSecond(
      absl::FromUnixSeconds(time.unix_seconds + time.offset_seconds), absl::UTCTimeZone());
  const int64_t year = civil.year();
  // Years before 1 keep four digits after their sign ("-0001"), as wide dates are written.
  std::string out = fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year < 0 ? "-" : "",
                                year < 0 ? -year : year, civil.month(), civil.day(), civil.hour(),
                                civil.minute(), civil.second());
  if (time.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", time.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  if (time.offset_seconds == 0) {
    out += "Z";
  } else {
    const int32_t offset = std::abs(time.offset_seconds) / 60;
    out += fmt::format("{}{:02d}:{:02d}", time.offset_seconds < 0 ? '-' : '+', offset / 60,
                       offset % 60);
  }
  return out;
}

void JsonWrite(json::Writer& w, const Time& time) { w.String(FormatRFC3339(time)); }

void JsonWrite(json::Writer& w, const JsonRows& rows) { w.Raw(rows.text); }

void JsonWrite(json::Writer& w, const Bytes& bytes) { w.String(base::Base64Encode(bytes.data)); }

void JsonWrite(json::Writer& w, const Value& value) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.Null();
        } else {
          json::Write(w, v);
        }
      },
      value);
}

}  // namespace zeduve::tools::types
