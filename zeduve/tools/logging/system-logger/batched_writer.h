// Log lines handed to a sink in batches by a thread of the writer's own.
//
// A busy service logs a record per request; a system call per record on the caller's thread
// costs more than the request itself. The writer collects the lines and its thread hands all it
// has collected to the sink at once: one call when the service is idle, many lines per call under
// load. Waking a thread costs a system call too, so callers wake it only for the first line after
// a quiet spell, and the thread then lingers a moment to let a batch gather. Lines keep their
// order. The collected bytes are bounded: a caller that finds them full waits for the thread to
// catch up, so a stuck sink slows its callers down instead of losing lines or growing without
// end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace zeduve::tools::logging::system_logger {

class BatchedWriter {
 public:
  // Writes `lines`, one or more whole lines, to their destination; called on the writer's thread.
  using Sink = std::function<base::Error(std::string_view lines)>;

  static constexpr size_t kDefaultMaxPending = size_t{4} << 20;
  // How long a batch may gather before it is written: the most a line waits when nothing flushes.
  static constexpr std::chrono::milliseconds kLinger{5};
  // The largest buffer kept between batches.
  static constexpr size_t kKeptCapacity = size_t{64} << 10;

  explicit BatchedWriter(Sink sink, size_t max_pending = kDefaultMaxPending);
  // Writes what is pending, then joins the thread.
  ~BatchedWriter();
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  // Queues `line`. While the sink's last batch failed, returns that failure (the line is queued
  // all the same, so the sink is tried again); otherwise no error.
  base::Error Write(std::string_view line);
  // Returns once every line queued before the call has been handed to the sink.
  void Flush();

 private:
  void run();

  const Sink sink_;
  const size_t max_pending_;

  base::Mutex mu_;
  base::CondVar work_;      // the thread waits for lines or the end
  base::CondVar progress_;  // callers wait for room or for their lines to be written
  std::string pending_ GUARDED_BY(mu_);
  std::string spare_ GUARDED_BY(mu_);       // the last batch's buffer, cleared, for the next batch
  uint64_t queued_ GUARDED_BY(mu_) = 0;     // lines queued since the start
  uint64_t written_ GUARDED_BY(mu_) = 0;    // lines handed to the sink since the start
  base::Error last_error_ GUARDED_BY(mu_);  // of the last batch
  // The thread waits for a first line; the next caller wakes it.
  bool idle_ GUARDED_BY(mu_) = false;
  // Written without lingering until this many lines are written.
  uint64_t flush_through_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace zeduve::tools::logging::system_logger
