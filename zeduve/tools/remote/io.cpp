/*
 * Hands bytes from a producer to a consumer without storing the whole body. The pipe keeps only a
 * view of the writer's current bytes; reads copy from its front and shrink it, while the write
 * sleeps until the view is empty. Both ends and the context share one mutex and one condition
 * variable, so a woken waiter tests its own conditions again.
 */
#include "zeduve/tools/remote/io.h"

#include <algorithm>
#include <cstring>

namespace zeduve::tools::remote {

const base::Error& ErrClosedPipe() {
  static const base::Error kErr = base::Error::New("io: read/write on closed pipe");
  return kErr;
}

base::Result<size_t> StringReader::Read(char* buffer, size_t size) {
  // `offset_` never passes the size, so the subtraction cannot wrap; once all is served `n` is 0,
  // the end mark.
  const size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

base::Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = reader.Read(buffer, sizeof(buffer));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Pipe::Pipe(const base::Context& ctx) : ctx_(ctx) {
  on_done_ = ctx_.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's test of the context and
    // its sleep, where it would be lost.
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
}

base::Error Pipe::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (write_closed_) return ErrClosedPipe();
  pending_ = data;
  cv_.NotifyAll();
  // An empty `data` meets the condition at once and needs no reader.
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return pending_.empty() || read_closed_ || ctx_.Done(); });
  // The view points into the caller's bytes, which may be gone after the return.
  pending_ = {};
  if (read_closed_) return read_error_ ? read_error_ : ErrClosedPipe();
  if (ctx_.Done()) return ctx_.Err();
  return {};
}

void Pipe::CloseWrite(base::Error err) {
  base::MutexLock lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(err);
  cv_.NotifyAll();
}

void Pipe::CloseRead(base::Error err) {
  base::MutexLock lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_error_ = std::move(err);
  cv_.NotifyAll();
}

base::Result<size_t> Pipe::read(char* buffer, size_t size) {
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) {
    return !pending_.empty() || write_closed_ || read_closed_ || ctx_.Done();
  });
  if (read_closed_) return base::Fail(ErrClosedPipe());
  // Bytes already offered go out before a context error, a close error or the end is reported.
  if (!pending_.empty()) {
    const size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.remove_prefix(n);
    // Of a 3-byte write read one byte at a time, only the third read wakes the writer.
    if (pending_.empty()) cv_.NotifyAll();
    return n;
  }
  if (ctx_.Done()) return base::Fail(ctx_.Err());
  if (write_error_) return base::Fail(write_error_);
  return size_t{0};
}

}  // namespace zeduve::tools::remote
