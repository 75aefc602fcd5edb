/*
 * Builds a record's text line through nested formatters. Each wrapper may add one field to the
 * record and then passes the same record and output to its inner formatter; the innermost one
 * writes the line. The added fields therefore stay in the record after the call, and an error
 * gains one prefix per wrapper on its way out.
 */
#include "zeduve/tools/logging/formatters/formatters.h"

#include <fmt/format.h>

#include "base/trace/trace.h"
#include "zeduve/tools/authentication/authentication.h"
#include "zeduve/tools/log_text.h"

namespace zeduve::tools::logging::formatters {

void AppendFieldValue(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendLogValue(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Formatted first, then checked like text; 2.5 has only bare characters and stays
          // unquoted.
          AppendLogValue(out, fmt::format("{}", v));
        } else {
          // Integers contain just digits and perhaps a minus sign, so they skip the quoting check.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

base::Error TextFormatter::Format(Record& record, std::string& out) const {
  out += "time=\"";
  AppendLocalTime(out, record.time);
  out += "\" logLevel=";
  out += LevelText(record.level);
  if (!record.message.empty()) {
    out += " message=";
    AppendLogValue(out, record.message);
  }
  for (const auto& [key, value] : record.fields) {
    out += ' ';
    // Keys go out as they are, without quoting, so a key with a space or "=" would blur the pairs.
    out += key;
    out += '=';
    AppendFieldValue(out, value);
  }
  out += '\n';
  return {};
}

base::Error WithUserId::Format(Record& record, std::string& out) const {
  if (const auto* info = authentication::AuthenticationInfoFromContext(record.context)) {
    // Replaces a "userId" the caller set; without authentication information the caller's value
    // stays.
    record.fields.insert_or_assign("userId", info->Id);
  }
  return base::Wrap(inner_->Format(record, out),
                    "tools formatters WithUserId Format Format failed");
}

base::Error WithTraceId::Format(Record& record, std::string& out) const {
  record.fields.insert_or_assign("traceId", base::trace::TraceIdFromContext(record.context).Hex());
  return base::Wrap(inner_->Format(record, out),
                    "tools formatters WithTraceId Format Format failed");
}

base::Error WithDatetime::Format(Record& record, std::string& out) const {
  // The first formatting fixes the value, so a record formatted for several outputs shows one time
  // in all of them.
  if (!record.fields.contains("Datetime")) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    record.fields.emplace(
        "Datetime",
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
  return base::Wrap(inner_->Format(record, out),
                    "tools formatters WithDatetime Format Format failed");
}

std::shared_ptr<const Formatter> DefaultChain() {
  // The outermost wrapper runs first. TextFormatter has to be innermost, because a field added
  // after it ran would miss the line.
  return std::make_shared<WithUserId>(std::make_shared<WithTraceId>(
      std::make_shared<WithDatetime>(std::make_shared<TextFormatter>())));
}

}  // namespace zeduve::tools::logging::formatters
