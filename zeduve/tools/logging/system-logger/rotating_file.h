// A log file that rotates by size.
//
// When a write would make the file exceed `max_size`, the file is renamed to a backup named after
// the rotation time in UTC (ruzovezu-vod-2025-03-04T10-15-30.123.log) and a new file takes its
// place with the old file's permissions. A background thread owned by the writer then compresses
// backups with gzip (".gz" appended) and deletes backups beyond `max_backups` or older than
// `max_age`. Missing folders are created with permissions 0755, new files with 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/logging/system-logger/batched_writer.h"
#include "zeduve/tools/logging/system-logger/output.h"

namespace zeduve::tools::logging::system_logger {

struct RotatingFileOptions {
  std::string path;
  uint64_t max_size = 500ull * 1024 * 1024;
  int max_backups = 3;                  // 0 keeps all
  std::chrono::hours max_age{28 * 24};  // 0 keeps all
  bool compress = true;
  // The clock for backup names and ages (tests).
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Finishes pending compression and clean-up, then closes the file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `bytes`, opening or rotating the file first when needed. A write larger than
  // `max_size` fails. Thread-safe.
  base::Error Write(std::string_view bytes);
  // Appends whole lines as `Write` would append them one by one, in as few writes as the size
  // limit allows. A line larger than `max_size` fails; the others are written all the same.
  base::Error WriteLines(std::string_view lines);
  // Rotates now. Thread-safe.
  base::Error Rotate();
  // Blocks until the background compression and clean-up have nothing left to do (tests).
  void WaitIdle();

 private:
  base::Error writeLocked(std::string_view bytes) REQUIRES(mu_);
  base::Error openExistingOrNew(size_t write_len) REQUIRES(mu_);
  base::Error openNew() REQUIRES(mu_);
  std::string backupName(std::chrono::system_clock::time_point at) const;
  void millLoop();
  void millOnce();
  void close() REQUIRES(mu_);

  const RotatingFileOptions options_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t size_ GUARDED_BY(mu_) = 0;

  // Taken after `mu_` when both are held.
  base::Mutex mill_mu_;
  base::CondVar mill_cv_;
  bool mill_pending_ GUARDED_BY(mill_mu_) = false;
  bool mill_running_ GUARDED_BY(mill_mu_) = false;
  bool stopping_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_thread_;
};

// The file output of the system logger: lines reach the file in batches, from a thread of
// their own (batched_writer.h).
class FileOutput final : public Output {
 public:
  explicit FileOutput(RotatingFileOptions options);
  base::Error Write(const Record& record, std::string_view line) override;
  void WriteHeldLines() override;
  RotatingFile& file() { return file_; }

 private:
  RotatingFile file_;
  BatchedWriter
      writer_;  // declared after the file: it writes what is pending before the file closes
};

}  // namespace zeduve::tools::logging::system_logger
