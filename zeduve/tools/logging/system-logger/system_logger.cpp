/*
 * Carries a log call from an immutable entry to the shared core and its outputs, and keeps the
 * entry the process currently logs through. An entry checks the level, builds a record from its
 * fields and a context, and hands it to the core. The `With...` methods return changed copies that
 * still share one core, so a new level or output list on that core affects them all.
 * `SystemLogger` locks only to copy or swap the pointer to its current entry; formatting and
 * writing happen after that lock is released.
 */
#include "zeduve/tools/logging/system-logger/system_logger.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "zeduve/tools/logging/system-logger/rotating_file.h"
#include "zeduve/tools/version.h"

namespace zeduve::tools::logging::system_logger {

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry entry = *this;
  entry.fields_.insert_or_assign(std::move(key), std::move(value));
  return entry;
}

// On a key that both sides have, the value from `fields` wins; the entry's other fields stay.
Entry Entry::WithFields(const Fields& fields) const {
  Entry entry = *this;
  for (const auto& [key, value] : fields) entry.fields_.insert_or_assign(key, value);
  return entry;
}

Entry Entry::WithError(const base::Error& err) const {
  return WithField("error", fmt::format("{}", err));
}

Entry Entry::WithContext(base::Context ctx) const {
  Entry entry = *this;
  entry.context_ = std::move(ctx);
  return entry;
}

Entry Entry::WithTime(std::chrono::system_clock::time_point time) const {
  Entry entry = *this;
  entry.time_ = time;
  return entry;
}

Record Entry::makeRecord(const base::Context& ctx, Level level, std::string message) const {
  // A time fixed with `WithTime` is used as it stands; otherwise the record is stamped here, when
  // it is built, not when an output writes it.
  return Record{.time = time_.value_or(std::chrono::system_clock::now()),
                .level = level,
                .message = std::move(message),
                .context = ctx,
                .fields = fields_};
}

void Entry::Log(Level level, std::string message) const {
  if (!Enabled(level)) return;
  Record record = makeRecord(context_, level, std::move(message));
  core_->Write(record);
}

void Entry::LogWithCtx(const base::Context& ctx, Level level, std::string message) {
  Emit(ctx, level, std::move(message));
}

void Entry::Emit(const base::Context& ctx, Level level, std::string message) const {
  if (!Enabled(level)) return;
  Record record = makeRecord(ctx, level, std::move(message));
  core_->Write(record);
}

// Renders without checking the threshold and writes nothing, so it also gives a line for a level
// that `Log` would drop.
base::Result<std::string> Entry::String(Level level, std::string message) const {
  if (!core_) return base::Fail(base::Error::New("the entry has no logger"));
  Record record = makeRecord(context_, level, std::move(message));
  std::string line;
  if (base::Error err = core_->formatter()->Format(record, line)) return base::Fail(err);
  return line;
}

void Entry::fatal(std::string message) const {
  if (Enabled(Level::kFatal)) {
    Record record = makeRecord(context_, Level::kFatal, std::move(message));
    core_->Write(record);
  }
  // `_Exit` runs no `atexit` handlers and need not flush C streams, so both flushes have to come
  // first. They run even when the threshold dropped the record; only an entry without a core skips
  // the first.
  if (core_) core_->Flush();
  std::fflush(nullptr);
  // Other threads are still running: skip static destructors, which they may be using.
  std::_Exit(1);
}

void Entry::panic(const std::string& message) const {
  if (Enabled(Level::kPanic)) {
    Record record = makeRecord(context_, Level::kPanic, message);
    core_->Write(record);
  }
  throw std::runtime_error(message);
}

// With nothing pending, "first line\nsecond " logs "first line" and keeps "second "; a following
// "line\nrest" then logs "second line" and keeps "rest". Two line feeds in a row give an empty
// record.
void LineWriter::Write(std::string_view bytes) {
  std::vector<std::string> lines;
  {
    base::MutexLock lock(mu_);
    pending_.append(bytes);
    size_t start = 0;
    for (size_t newline; (newline = pending_.find('\n', start)) != std::string::npos;) {
      lines.emplace_back(pending_, start, newline - start);
      start = newline + 1;
    }
    pending_.erase(0, start);
  }
  // Logged after the lock is released, so a slow output does not block other writers. Lines from
  // concurrent calls may therefore interleave.
  for (std::string& line : lines) entry_.Log(level_, std::move(line));
}

// The swap leaves `pending_` empty, so the destructor's call after an explicit `Close` logs
// nothing twice.
void LineWriter::Close() {
  std::string rest;
  {
    base::MutexLock lock(mu_);
    rest.swap(pending_);
  }
  if (!rest.empty()) entry_.Log(level_, std::move(rest));
}

SystemLogger::SystemLogger() : SystemLogger(New()) {}

SystemLogger::SystemLogger(Entry entry) : entry_(std::make_shared<const Entry>(std::move(entry))) {}

void SystemLogger::SetEntry(Entry entry) {
  // Declared before the lock so that it is destroyed after it: dropping the last reference to an
  // entry can tear down its core and outputs.
  auto next = std::make_shared<const Entry>(std::move(entry));
  base::MutexLock lock(entry_mutex_);
  entry_.swap(next);
  // The previous entry is released after the lock, by whoever holds it last.
}

std::shared_ptr<const Entry> SystemLogger::entry() const {
  base::MutexLock lock(entry_mutex_);
  return entry_;
}

Entry SystemLogger::Current() const { return *entry(); }

void SystemLogger::LogWithCtx(const base::Context& ctx, Level level, std::string message) {
  entry()->Emit(ctx, level, std::move(message));
}

bool SystemLogger::Enabled(Level level) const { return entry()->Enabled(level); }

std::shared_ptr<SystemLogger> GetSystemLogger() {
  // Never destroyed: threads that are still running while the process exits may log. What the
  // outputs hold back is written when the process exits; backups left uncompressed are compressed
  // at the next start.
  static const auto* logger = [] {
    const auto* held = new std::shared_ptr<SystemLogger>(std::make_shared<SystemLogger>());
    // Registered once, inside the static's initialiser. The handler runs at normal exit, when
    // calling `GetSystemLogger` again just returns the finished object.
    std::atexit([] { GetSystemLogger()->Current().core()->Flush(); });
    return held;
  }();
  return *logger;
}

Entry New() { return Entry(std::make_shared<LoggerCore>()); }

Entry NewSystemLogger(std::string_view service_name, uint64_t instance_id, std::string_view version,
                      uint32_t level, std::vector<std::shared_ptr<Output>> outputs,
                      SystemLogger& logger) {
  // Held in a local because `core` below is a reference into it; binding to a temporary entry
  // would leave that reference dangling.
  Entry current = logger.Current();
  const std::shared_ptr<LoggerCore>& core = current.core();
  core->SetLevel(level);
  core->SetOutputs(std::move(outputs));
  return Entry(core).WithFields({{"serviceName", std::string(service_name)},
                                 {"serviceVersion", std::string(version)},
                                 {"instanceID", std::to_string(instance_id)}});
}

void DefaultSystemLoggerInit(std::string_view path, std::string_view service_name, uint32_t level,
                             SystemLogger& logger) {
  // Outputs run in list order, so a failed file write also keeps that record from standard output.
  auto file = std::make_shared<FileOutput>(RotatingFileOptions{.path = std::string(path)});
  logger.SetEntry(NewSystemLogger(service_name, 0, VersionOrDefault(), level,
                                  {std::move(file), std::make_shared<StdoutOutput>()}, logger));
}

}  // namespace zeduve::tools::logging::system_logger
