#include "zeduve/tools/logger.h"

#include <unistd.h>

#include <chrono>

#include "zeduve/tools/fd_write.h"
#include "zeduve/tools/log_text.h"

namespace zeduve::tools {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void DefaultLogger::LogWithCtx(const base::Context&, Level level, std::string message) {
  if (!Enabled(level)) return;
  std::string line = "time=\"";
  AppendLocalTimeRfc3339(line, std::chrono::system_clock::now());
  line += "\" level=";
  line += LevelText(level);
  line += " msg=";
  AppendLogValue(line, message);
  line += '\n';
  // One write per line keeps lines whole when several threads log at once. Standard error is the
  // last resort, so a failure there has nowhere to go.
  (void)WriteAll(STDERR_FILENO, line);
}

std::shared_ptr<Logger> FallbackLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<DefaultLogger>();
  return logger;
}

}  // namespace zeduve::tools
