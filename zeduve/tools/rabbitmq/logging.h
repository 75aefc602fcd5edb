// How the broker components log: the logger configuration they accept and a formatted hand-off to
// the process's logging thread.
//
// The connection's watcher must never wait for a log call, because logging may itself go through
// this broker; it hands its records to `LogAsync`, which one process-wide thread writes in order.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "zeduve/tools/async_log.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools::rabbitmq {

// The record of one published message, as handed to a publisher's formatter.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LogParams {
  std::string ExchangeName;
  std::string Key;
};
// NOLINTEND(readability-identifier-naming)

using LogFormatter = std::function<std::string(const LogParams&)>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LoggerConfig {
  std::shared_ptr<tools::Logger> Logger;
  LogFormatter Formatter;
};
// NOLINTEND(readability-identifier-naming)

template <class... Args>
void LogAsyncf(const std::shared_ptr<Logger>& logger, Level level, fmt::format_string<Args...> f,
               Args&&... args) {
  if (!logger || !logger->Enabled(level)) return;
  LogAsync(logger, level, base::Context::Background(), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zeduve::tools::rabbitmq
