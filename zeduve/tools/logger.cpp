#include "zeduve/tools/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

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
  // One write per line keeps lines whole when several threads log at once.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Logger> FallbackLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<DefaultLogger>();
  return logger;
}

}  // namespace zeduve::tools
