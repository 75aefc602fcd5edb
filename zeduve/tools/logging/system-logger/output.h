// The shared logger object of the system logger (see system_logger.h) and the outputs it writes
// to. `LoggerCore` holds the level threshold, the formatter chain and the ordered outputs: it
// formats each record once and hands the line to every output in turn. An output that fails stops
// the record there and is reported on standard error; callers never see logging errors. The file
// and standard output write in batches from threads of their own, so their failures surface with
// the records that follow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/logging/formatters/formatters.h"
#include "zeduve/tools/logging/system-logger/batched_writer.h"

namespace zeduve::tools::logging::system_logger {

using formatters::Fields;
using formatters::FieldValue;
using formatters::Record;

// Where formatted lines go. Implementations are thread-safe; `Write` may block (the broker output
// retries) but should end when the record's context ends.
class Output {
 public:
  virtual ~Output() = default;
  // `line` is the record's text line, ending with a line feed; every output of a record gets the
  // same line. An error skips the outputs after this one for this record.
  virtual base::Error Write(const Record& record, std::string_view line) = 0;
  // Returns once the lines written before the call have left the process, for an output that
  // holds lines back (the process is about to end, or a test reads what was written).
  virtual void WriteHeldLines() {}
};

// The shared logger object: threshold, formatter chain and outputs. Thread-safe; outputs run
// without its lock.
class LoggerCore {
 public:
  LoggerCore();

  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(uint32_t level) { level_.store(level, std::memory_order_relaxed); }
  uint32_t level() const { return level_.load(std::memory_order_relaxed); }
  // Replaces all outputs by `outputs`, in that order.
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  void AddOutput(std::shared_ptr<Output> output);
  std::shared_ptr<const formatters::Formatter> formatter() const;

  // Formats `record` once and hands the line to each output in order (no level check).
  void Write(Record& record) const;
  // Has every output write the lines it holds back (`Output::WriteHeldLines`).
  void Flush() const;

 private:
  std::atomic<uint32_t> level_{4};
  mutable base::Mutex mu_;
  std::shared_ptr<const formatters::Formatter> formatter_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Output>> outputs_ GUARDED_BY(mu_);
};

// Writes the lines to standard output in batches, from a thread of their own.
class StdoutOutput final : public Output {
 public:
  StdoutOutput();
  base::Error Write(const Record& record, std::string_view line) override;
  void WriteHeldLines() override;

 private:
  BatchedWriter writer_;
};

}  // namespace zeduve::tools::logging::system_logger
