#include "zeduve/tools/logging/system-logger/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include "zeduve/tools/fd_write.h"

namespace zeduve::tools::logging::system_logger {
namespace {

void reportFailure(const base::Error& err) {
  // The logger cannot log its own failure; standard error is the last resort.
  (void)WriteAll(STDERR_FILENO, fmt::format("Failed to write the log record: {}\n", err));
}

}  // namespace

LoggerCore::LoggerCore() : formatter_(formatters::DefaultChain()) {}

void LoggerCore::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  std::vector<std::shared_ptr<Output>> old;
  {
    base::MutexLock lock(mu_);
    old.swap(outputs_);
    outputs_ = std::move(outputs);
  }
  // `old` is released here, outside the lock: a file output's destructor joins its thread.
}

void LoggerCore::AddOutput(std::shared_ptr<Output> output) {
  base::MutexLock lock(mu_);
  outputs_.push_back(std::move(output));
}

std::shared_ptr<const formatters::Formatter> LoggerCore::formatter() const {
  base::MutexLock lock(mu_);
  return formatter_;
}

void LoggerCore::Write(Record& record) const {
  std::shared_ptr<const formatters::Formatter> formatter;
  std::vector<std::shared_ptr<Output>> outputs;
  {
    // Copied under the lock so that the outputs, which may block, run without it.
    base::MutexLock lock(mu_);
    if (outputs_.empty()) return;
    formatter = formatter_;
    outputs = outputs_;
  }
  std::string line;
  if (base::Error err = formatter->Format(record, line)) {
    // A formatting failure fails the first output, which skips the others.
    reportFailure(err);
    return;
  }
  for (const auto& output : outputs) {
    if (base::Error err = output->Write(record, line)) {
      reportFailure(err);
      return;
    }
  }
}

void LoggerCore::Flush() const {
  std::vector<std::shared_ptr<Output>> outputs;
  {
    base::MutexLock lock(mu_);
    outputs = outputs_;
  }
  for (const auto& output : outputs) output->WriteHeldLines();
}

StdoutOutput::StdoutOutput()
    : writer_([](std::string_view lines) {
        return base::Wrap(WriteAll(STDOUT_FILENO, lines), "standard output");
      }) {}

base::Error StdoutOutput::Write(const Record&, std::string_view line) {
  return writer_.Write(line);
}

void StdoutOutput::WriteHeldLines() { writer_.Flush(); }

}  // namespace zeduve::tools::logging::system_logger
