// What the benchmarks that run whole programs share: child processes (ydb-lite, the service, the
// yardsticks), their CPU and memory from /proc, loopback ports, medians, and the figure lines
// that scripts/bench gathers into its table. Figures only: nothing here asserts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
double Median(std::vector<double> values);

// A child process, ended (SIGTERM, then SIGKILL) when destroyed. Its standard output can be read
// line by line, unless it goes to `stdout_path`; its standard error goes to a file.
class Child {
 public:
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra_env,
                                      const std::string& stderr_path,
                                      const std::string& stdout_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, waiting at most `limit`; nullopt at its end or timeout.
  std::optional<std::string> ReadLine(Clock::duration limit);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A fresh folder /tmp/<prefix>-XXXXXX, removed with all it holds when destroyed; its path is
// empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid);
// Of this process.
double SelfCpuSeconds();
// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB.
double StatusMiB(pid_t pid, std::string_view key);

// A loopback TCP socket bound to a free port. Kept bound (and not listening) it is a port that
// refuses every connection: where the service's discovery and broker are sent.
class BoundPort {
 public:
  BoundPort();
  ~BoundPort() { Release(); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  int port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connected loopback socket, or -1.
int ConnectLoopback(int port);

// The first line of the answer to a GET with Connection: close, or "" when there is none.
std::string GetStatusLine(int port, std::string_view target);

// The service binary on a free loopback port, ready when its health check answers; discovery and
// the broker point at a port that refuses connections (the service keeps serving without them).
// Its standard output (a copy of its log) is dropped, its log file is kept in `dir`.
class Service {
 public:
  static std::unique_ptr<Service> Start(const std::string& binary, const std::string& dir,
                                        const BoundPort& refusing);
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }

 private:
  Service() = default;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// One line of the table: `ratio` is service / peer unless the figure says otherwise, `goal` a
// bound on it ("<=2", ">=5"), or "-" for a figure shown without one.
struct Figure {
  std::string name;
  double service = 0, peer = 0, ratio = 0;
  std::string goal;
  bool measured = true;
  std::string note;  // why it was not measured
};

// "name service peer ratio goal yes|no", or "name - - - goal note" when not measured.
void PrintFigure(const Figure& f);
// The header line of the figure lines, printed before them.
void PrintFigureHeader();

}  // namespace bench
