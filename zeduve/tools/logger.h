// The logging interface that the libraries of zeduve/tools accept, and its levels.
//
// Components log through `Logger` with the caller's context, so the request's trace identifier
// reaches every record. The system logger implements it; `DefaultLogger` (standard error) and
// `NopLogger` stand in where no logger is given. Messages use {fmt} syntax.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace zeduve::tools {

// A record is emitted when its level number is at most the configured threshold.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one record. Never fails and never throws; thread-safe.
  virtual void LogWithCtx(const base::Context& ctx, Level level, std::string message) = 0;
  // Whether a record of `level` would be written; lets callers skip formatting.
  virtual bool Enabled(Level level) const {
    (void)level;
    return true;
  }

  template <class... Args>
  void TracefWithCtx(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(ctx, Level::kTrace, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void DebugfWithCtx(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(ctx, Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void InfofWithCtx(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(ctx, Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void WarningfWithCtx(const base::Context& ctx, fmt::format_string<Args...> format,
                       Args&&... args) {
    logFormatted(ctx, Level::kWarning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void ErrorfWithCtx(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(ctx, Level::kError, format, std::forward<Args>(args)...);
  }

  // The line forms write every argument's text, separated by single spaces.
  template <class... Args>
  void InfolnWithCtx(const base::Context& ctx, const Args&... args) {
    logLine(ctx, Level::kInfo, args...);
  }
  template <class... Args>
  void WarninglnWithCtx(const base::Context& ctx, const Args&... args) {
    logLine(ctx, Level::kWarning, args...);
  }
  template <class... Args>
  void ErrorlnWithCtx(const base::Context& ctx, const Args&... args) {
    logLine(ctx, Level::kError, args...);
  }

 private:
  template <class... Args>
  void logFormatted(const base::Context& ctx, Level level, fmt::format_string<Args...> format,
                    Args&&... args) {
    if (!Enabled(level)) return;
    LogWithCtx(ctx, level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logLine(const base::Context& ctx, Level level, const Args&... args) {
    if (!Enabled(level)) return;
    std::string message;
    bool first = true;
    ((message += (first ? "" : " ") + fmt::format("{}", args), first = false), ...);
    LogWithCtx(ctx, level, std::move(message));
  }
};

// Writes to the process's fallback logger: standard error, threshold info.
class DefaultLogger final : public Logger {
 public:
  void LogWithCtx(const base::Context& ctx, Level level, std::string message) override;
  bool Enabled(Level level) const override { return level <= Level::kInfo; }
};

// The process-wide fallback logger, a `DefaultLogger`; never null. Shared so that work handed to
// other threads (the backoff's announcements) can keep it alive.
std::shared_ptr<Logger> FallbackLogger();

// Discards everything.
class NopLogger final : public Logger {
 public:
  void LogWithCtx(const base::Context&, Level, std::string) override {}
  bool Enabled(Level) const override { return false; }
};

}  // namespace zeduve::tools
