// The process-wide structured logger through which every component logs.
//
// A record is a level, a context, a message and fields; it becomes one text line (see
// formatters.h) that is handed, in order, to the shared logger object's outputs (output.h): the
// rotating file, standard output and, once the service has registered, the broker output. An
// output that fails stops the record from reaching the outputs after it and is reported on
// standard error; callers never see logging errors. The file and standard output hold lines back
// for a moment and write them in batches; they are flushed before the process exits, including
// through `Fatalf`.
//
// `SystemLogger` holds the current `Entry`: the shared logger object plus the base fields
// (serviceName, serviceVersion, instanceID). Re-initialisation swaps the entry atomically, so
// components built earlier, which hold the `SystemLogger` itself, log through the new entry.
//
// Life cycle: `New()` at process start (records go nowhere), `DefaultSystemLoggerInit` after the
// configuration is loaded (file and standard output), then the broker output is added once the
// service has registered.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/logging/formatters/formatters.h"
#include "zeduve/tools/logging/system-logger/output.h"

namespace zeduve::tools::logging::system_logger {

// An immutable entry: a shared logger object, base fields, an optional fixed time and a context.
// Cheap to copy. Derived entries (`WithField`, ...) share the logger object.
class Entry final : public Logger {
 public:
  Entry() = default;
  explicit Entry(std::shared_ptr<LoggerCore> core) : core_(std::move(core)) {}

  const std::shared_ptr<LoggerCore>& core() const { return core_; }
  const Fields& fields() const { return fields_; }
  const base::Context& context() const { return context_; }

  Entry WithField(std::string key, FieldValue value) const;
  Entry WithFields(const Fields& fields) const;
  // Adds the field "error" with the error's text.
  Entry WithError(const base::Error& err) const;
  Entry WithContext(base::Context ctx) const;
  Entry WithTime(std::chrono::system_clock::time_point time) const;

  // Logs with this entry's context.
  void Log(Level level, std::string message) const;
  // Logs with `ctx` in place of the entry's context.
  void Emit(const base::Context& ctx, Level level, std::string message) const;
  void LogWithCtx(const base::Context& ctx, Level level, std::string message) override;
  bool Enabled(Level level) const override { return core_ && core_->Enabled(level); }

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kTrace, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kDebug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kInfo, f, std::forward<Args>(a)...);
  }
  // Print logs at info level.
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kInfo, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kWarning, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
    Logf(Level::kError, f, std::forward<Args>(a)...);
  }
  // Writes the record at fatal level (when the threshold lets it through) and ends the process at
  // once with status 1, without running static destructors that other threads may still use.
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) const {
    fatal(fmt::format(f, std::forward<Args>(a)...));
  }
  // Writes the record at panic level and throws std::runtime_error with the message.
  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... a) const {
    panic(fmt::format(f, std::forward<Args>(a)...));
  }

  // The entry's record rendered as a line, as the outputs would receive it.
  base::Result<std::string> String(Level level, std::string message) const;

 private:
  Record makeRecord(const base::Context& ctx, Level level, std::string message) const;
  [[noreturn]] void fatal(std::string message) const;
  [[noreturn]] void panic(const std::string& message) const;

  std::shared_ptr<LoggerCore> core_;
  Fields fields_;
  base::Context context_;
  std::optional<std::chrono::system_clock::time_point> time_;
};

// Turns written bytes into records, one per line, at one level. Thread-safe. A partial last line
// is logged when the writer is closed or destroyed. Used where a library wants a stream to log to
// (the HTTP router's and the panic recovery's messages).
class LineWriter {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() { Close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view bytes);
  void Close();

 private:
  Entry entry_;
  Level level_;
  base::Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);  // the last line's start, until its line feed comes
};

// The process's logger. Implements the `Logger` interfaces of the libraries; every operation goes
// through the current entry.
class SystemLogger final : public Logger {
 public:
  // Starts with `New()`: records go nowhere until an entry with outputs is set.
  SystemLogger();
  explicit SystemLogger(Entry entry);

  // Replaces the current entry; records being logged finish with the entry they started with.
  void SetEntry(Entry entry);
  Entry Current() const;

  void LogWithCtx(const base::Context& ctx, Level level, std::string message) override;
  bool Enabled(Level level) const override;

  Entry WithField(std::string key, FieldValue value) const {
    return Current().WithField(std::move(key), std::move(value));
  }
  Entry WithFields(const Fields& fields) const { return Current().WithFields(fields); }
  Entry WithError(const base::Error& err) const { return Current().WithError(err); }
  Entry WithContext(base::Context ctx) const { return Current().WithContext(std::move(ctx)); }
  Entry WithTime(std::chrono::system_clock::time_point t) const { return Current().WithTime(t); }
  void Log(Level level, std::string message) const { Current().Log(level, std::move(message)); }
  void Print(std::string message) const { Log(Level::kInfo, std::move(message)); }
  // Context-free logging at any level; `Current()` offers the per-level forms.
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... a) const {
    Current().Logf(level, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... a) const {
    Current().Printf(f, std::forward<Args>(a)...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) const {
    Current().Fatalf(f, std::forward<Args>(a)...);
  }
  // A writer that logs each written line as one record at `level` (info by default).
  std::unique_ptr<LineWriter> Writer(Level level = Level::kInfo) const {
    return std::make_unique<LineWriter>(Current(), level);
  }

 private:
  std::shared_ptr<const Entry> entry() const;

  // A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's version releases its
  // internal lock after a load with relaxed ordering, which the thread sanitizer reports as a race
  // with the next store. The lock is held only to copy the pointer.
  mutable base::Mutex entry_mutex_;
  std::shared_ptr<const Entry> entry_ GUARDED_BY(entry_mutex_);
};

// The one process-wide system logger. Shared so that asynchronous users can keep it alive.
std::shared_ptr<SystemLogger> GetSystemLogger();

// An entry on a new shared logger object: threshold 4, the formatter chain, no outputs, no fields.
Entry New();

// Sets the shared logger object of `logger`'s current entry to `level` and `outputs` (in order)
// and returns a new entry on it with the base fields "serviceName", "serviceVersion" and
// "instanceID" (decimal text). The caller installs it with `SetEntry`.
Entry NewSystemLogger(std::string_view service_name, uint64_t instance_id, std::string_view version,
                      uint32_t level, std::vector<std::shared_ptr<Output>> outputs,
                      SystemLogger& logger = *GetSystemLogger());

// The start-up configuration: the rotating file on `path` and standard output, instance 0, the
// connector version ("1.0.0" when empty), installed as `logger`'s current entry.
void DefaultSystemLoggerInit(std::string_view path, std::string_view service_name, uint32_t level,
                             SystemLogger& logger = *GetSystemLogger());

}  // namespace zeduve::tools::logging::system_logger
