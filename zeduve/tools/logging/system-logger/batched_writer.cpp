#include "zeduve/tools/logging/system-logger/batched_writer.h"

#include <algorithm>
#include <utility>

namespace zeduve::tools::logging::system_logger {

BatchedWriter::BatchedWriter(Sink sink, size_t max_pending)
    : sink_(std::move(sink)), max_pending_(max_pending), thread_([this] { run(); }) {}

BatchedWriter::~BatchedWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  work_.NotifyOne();
  thread_.join();
}

base::Error BatchedWriter::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  // A line longer than the bound goes alone rather than never.
  progress_.Wait(mu_, [&]() REQUIRES(mu_) {
    return pending_.empty() || pending_.size() + line.size() <= max_pending_;
  });
  const size_t half = max_pending_ / 2;
  const bool crossed_half = pending_.size() < half && pending_.size() + line.size() >= half;
  pending_.append(line);
  ++queued_;
  base::Error last = last_error_;
  // The thread is woken for the first line after a quiet spell, and when a batch grows big; the
  // lines between gather while it lingers.
  const bool wake = std::exchange(idle_, false) || crossed_half;
  lock.Unlock();
  if (wake) work_.NotifyOne();
  return last;
}

void BatchedWriter::Flush() {
  base::MutexLock lock(mu_);
  const uint64_t target = queued_;
  if (written_ >= target) return;
  flush_through_ = std::max(flush_through_, target);
  lock.Unlock();
  work_.NotifyOne();
  lock.Lock();
  progress_.Wait(mu_, [&]() REQUIRES(mu_) { return written_ >= target; });
}

void BatchedWriter::run() {
  base::MutexLock lock(mu_);
  const auto hurried = [&]() REQUIRES(mu_) {
    return stopping_ || flush_through_ > written_ || pending_.size() >= max_pending_ / 2;
  };
  for (;;) {
    idle_ = pending_.empty();
    work_.Wait(mu_, [&]() REQUIRES(mu_) { return !pending_.empty() || stopping_; });
    idle_ = false;
    if (pending_.empty()) return;  // stopping, and everything is written
    work_.WaitFor(mu_, kLinger, hurried);
    std::string batch = std::exchange(pending_, std::move(spare_));
    const uint64_t through = queued_;
    lock.Unlock();
    base::Error err = sink_(batch);
    // The buffer is kept for the next batch unless a burst made it big: memory settles back.
    if (batch.capacity() > kKeptCapacity) {
      batch = std::string();
    } else {
      batch.clear();
    }
    lock.Lock();
    spare_ = std::move(batch);
    last_error_ = std::move(err);
    written_ = through;
    progress_.NotifyAll();
  }
}

}  // namespace zeduve::tools::logging::system_logger
