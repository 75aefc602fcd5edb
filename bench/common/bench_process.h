// What the benchmarks that run whole programs share: child processes (ydb-lite, the service, the
// yardsticks), their CPU and memory from /proc, loopback ports, medians, and the figure lines
// that scripts/bench gathers into its table. Figures only: nothing here asserts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testing/subprocess.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
double Median(std::vector<double> values);

// Starts a child process (tests/testing's Subprocess) with `extra_env` ("NAME=value") added to
// this one's environment, its standard error written to `stderr_path` and its standard output
// to `stdout_path` ("/dev/null" for a chatty one), or kept for ReadLine when that is empty.
// nullptr when it cannot be started.
std::unique_ptr<tests::testing::Subprocess> Spawn(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env,
                                                  const std::string& stderr_path,
                                                  const std::string& stdout_path = "");

// Runs a benchmark's body in a fresh folder `<temp>/<name>-XXXXXX` and returns its exit status.
// The folder goes when the body succeeds; when it fails, the folder (the services' logs, the
// standard error of ydb-lite and the yardsticks) stays and its path is printed on standard error.
int RunInTempDir(const std::string& name, const std::function<int(const std::string& dir)>& body);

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
// Its standard output (a copy of its log) is dropped, its log file is kept in `dir`;
// `extra_env` ("NAME=value") adds settings or replaces those defaults.
class Service {
 public:
  static std::unique_ptr<Service> Start(const std::string& binary, const std::string& dir,
                                        const BoundPort& refusing,
                                        const std::vector<std::string>& extra_env = {});
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  ~Service();  // SIGTERM, and SIGKILL when the service has not ended within 10 s

 private:
  Service() = default;
  std::unique_ptr<tests::testing::Subprocess> child_;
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
