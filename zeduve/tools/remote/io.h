// Byte streams of the outbound HTTP client: request bodies that are written while they are sent
// (a pipe), response bodies that the caller reads after the headers arrived.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace zeduve::tools::remote {

// A one-pass readable stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the end of the stream. Blocks until some bytes,
  // the end or an error.
  virtual base::Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Serves a text from memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Reads `reader` to its end.
base::Result<std::string> ReadAll(Reader& reader);

// A synchronous in-memory pipe: a write returns once the reader took all its bytes. Either side may
// end the pipe with an error, which the other side then receives; the end of the context given at
// creation ends it with the context's error. Thread-safe: one writer task and one reader task.
class Pipe {
 public:
  explicit Pipe(const base::Context& ctx);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Blocks until the reader took every byte. Fails with the reader's close error ("io: read/write
  // on closed pipe" when it gave none) or the context's error.
  base::Error Write(std::string_view data);
  // The writer is done: the reader sees the end of the stream, or `err` when given.
  void CloseWrite(base::Error err = {});
  // The reader gives up: pending and later writes fail with `err` (or the closed-pipe error).
  void CloseRead(base::Error err = {});

  // The reading end, as a `Reader`; valid while the pipe lives.
  Reader& reader() { return reader_; }

 private:
  class End final : public Reader {
   public:
    explicit End(Pipe& pipe) : pipe_(pipe) {}
    base::Result<size_t> Read(char* buffer, size_t size) override {
      return pipe_.read(buffer, size);
    }

   private:
    Pipe& pipe_;
  };

  base::Result<size_t> read(char* buffer, size_t size);

  base::Mutex mu_;
  base::CondVar cv_;
  std::string_view pending_ GUARDED_BY(mu_);  // bytes of the write in progress not yet read
  bool write_closed_ GUARDED_BY(mu_) = false;
  base::Error write_error_ GUARDED_BY(mu_);
  bool read_closed_ GUARDED_BY(mu_) = false;
  base::Error read_error_ GUARDED_BY(mu_);
  base::Context ctx_;
  End reader_{*this};
  base::DoneCallback on_done_;
};

// The error of writes to a pipe whose reader gave up without a reason.
const base::Error& ErrClosedPipe();

}  // namespace zeduve::tools::remote
