// Runs a program as a child process for tests and benchmarks: captures its standard output and
// error, sends signals, waits with a limit and stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tests::testing {

// Files that take a child's output instead of the buffers Stdout() and Stderr() read: for output
// that is looked at afterwards, or too much to keep ("/dev/null"). An empty path keeps the stream.
struct OutputFiles {
  std::string stdout_path;
  std::string stderr_path;
};

class Subprocess {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value sets the variable to
  // the empty text). Throws std::runtime_error when the program cannot be started.
  Subprocess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
             const OutputFiles& files = {});
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit status (128 + the signal's number when a signal ended it); nullopt when
  // `limit` passes first.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);
  // SIGTERM, and SIGKILL when the child has not exited after `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What the child wrote so far; safe to call from several threads. The output goes to files,
  // not pipes, so that a child that writes a lot never blocks on a reader.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard output contains `text`; false when `limit` passes first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // The next whole line of standard output (without its newline), waiting at most `limit`;
  // nullopt when the limit passes or the child ends first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

 private:
  void drain();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  base::Mutex mu_;  // a test's threads may read the output at once
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  size_t lines_read_to_ GUARDED_BY(mu_) = 0;  // where ReadLine goes on in out_
  std::optional<int> status_;
};

// A port a service can be told to listen on. Services take a fixed port from their settings, so
// the port is chosen here and released before they start: it is taken below the kernel's
// ephemeral range (32768 and up), where the outgoing connections of tests running alongside
// cannot claim it in between. 0 when none was free.
uint16_t FreePort();

// Runs to completion (at most `limit`) and returns {exit status, stdout, stderr}.
struct Completed {
  int status;
  std::string out;
  std::string err;
};
Completed RunToEnd(std::vector<std::string> argv,
                   const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tests::testing
