#include "zeduve/tools/types/value.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"

namespace zeduve::tools::types {

std::string FormatRFC3339(const Time& time) {
  using namespace std::chrono;
  const int64_t local = time.unix_seconds + time.offset_seconds;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), rest / 3600,
                                rest / 60 % 60, rest % 60);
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
