// Runs a program as a child process for process-level tests: captures its standard output and
// error, sends signals, and waits with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tests {

class Subprocess {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value sets the variable to
  // the empty text).
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Subprocess();  // kills the child if it still runs

  // Waits for the exit status; nullopt when `limit` passes first.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);
  pid_t pid() const { return pid_; }
  // What the child wrote so far.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard output contains `text`; false when `limit` passes first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Reads what the child wrote so far, so that its pipes never fill and block it. Safe to call
  // from another thread than the one that owns the object, as are Stdout and Stderr.
  void Drain();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;  // guards the buffers
  std::string out_;
  std::string err_;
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
Completed RunToEnd(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tests
