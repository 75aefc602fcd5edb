/*
 * Starts and observes the programs a benchmark measures, and prints the results. Service::Start
 * picks a port, builds the settings, launches the binary through Spawn and polls GetStatusLine
 * until the service answers. RunInTempDir wraps a whole benchmark and keeps its files when the
 * body returns a nonzero status. Failures come back as nullptr, -1, an empty string or 0, so
 * callers must check before using a result. Diagnostics go to standard error, which leaves
 * standard output to the figure lines.
 */
#include "bench/common/bench_process.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/proc_stat.h"
#include "tests/testing/temp_dir.h"

namespace bench {

using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its argument by value because it sorts it. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) /
// 2 = 2.5, and no values give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::unique_ptr<tests::testing::Subprocess> Spawn(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env,
                                                  const std::string& stderr_path,
                                                  const std::string& stdout_path) {
  std::map<std::string, std::string> env;
  // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without one sets an empty value.
  // When a name occurs twice, the later entry wins.
  for (const std::string& entry : extra_env) {
    const size_t equals = entry.find('=');
    env[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  // Turns an exception from the start into nullptr, after printing its message.
  try {
    return std::make_unique<tests::testing::Subprocess>(
        args, std::move(env),
        tests::testing::OutputFiles{.stdout_path = stdout_path, .stderr_path = stderr_path});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "# %s\n", e.what());
    return nullptr;
  }
}

namespace {

// The first error records of each service log under `dir`: why a run stopped on a failed
// request, where only its output is kept (CI).
void printServiceErrors(const std::string& dir) {
  constexpr int kRecordsPerLog = 10;
  // With an error code, a folder that cannot be opened gives an empty walk instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (entry.path().filename() != "ruzovezu-vod.log") continue;
    std::ifstream log(entry.path());
    int printed = 0;
    for (std::string line; printed < kRecordsPerLog && std::getline(log, line);) {
      if (line.find("logLevel=error") == std::string::npos &&
          line.find("logLevel=panic") == std::string::npos) {
        continue;
      }
      // The heading is printed just before a log's first matching record, so logs without errors
      // leave no trace in the output.
      if (printed++ == 0) std::fprintf(stderr, "# first errors of %s:\n", entry.path().c_str());
      std::fprintf(stderr, "#   %s\n", line.c_str());
    }
  }
}

}  // namespace

int RunInTempDir(const std::string& name, const std::function<int(const std::string& dir)>& body) {
  tests::testing::TempDir temp_dir(name);
  const int status = body(temp_dir.path());
  if (status != 0) {
    // Must come before temp_dir goes out of scope, since its destructor would otherwise remove the
    // files named below.
    temp_dir.Keep();
    printServiceErrors(temp_dir.path());
    std::fprintf(stderr,
                 "%s: its files (logs of the services, ydb-lite and yardsticks) are in %s\n",
                 name.c_str(), temp_dir.path().c_str());
  }
  return status;
}

// Gives 0 when the process cannot be read. Callers take the difference of two readings, so the
// process has to be alive at both.
double CpuSeconds(pid_t pid) {
  auto stat = base::ReadProcStat(pid);
  return stat ? stat->cpu_seconds : 0;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 us become 2.5.
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double StatusMiB(pid_t pid, std::string_view key) {
  // Converts bytes to MiB, so 52428800 becomes 50; a missing entry gives 0.
  auto bytes = base::ReadProcStatusBytes("/proc/" + std::to_string(pid), key);
  return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : 0;
}

BoundPort::BoundPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which makes the kernel choose a free one; getsockname then reads
  // the choice back. If either call fails, port_ stays 0.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

void BoundPort::Release() {
  if (fd_ >= 0) close(fd_);
  // Resetting the descriptor makes a second call harmless, as happens when the destructor follows
  // an explicit release.
  fd_ = -1;
}

// The caller owns the returned descriptor and must close it; on failure it is closed here.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string GetStatusLine(int port, std::string_view target) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char answer[128] = {0};
  // A single read of at most 127 bytes is enough for a status line. The text is cut at the first
  // carriage return, or returned whole if that read holds none.
  const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
  close(fd);
  if (n <= 0) return "";
  std::string_view text(answer, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find('\r')));
}

std::unique_ptr<Service> Service::Start(const std::string& binary, const std::string& dir,
                                        const BoundPort& refusing,
                                        const std::vector<std::string>& extra_env) {
  auto service = std::unique_ptr<Service>(new Service());
  int port;
  {
    // The inner scope closes this socket before the child starts, because the service has to bind
    // the same port itself.
    BoundPort free_port;
    port = free_port.port();
  }
  const std::string http = fmt::format("http://127.0.0.1:{}", refusing.port());
  // Times in UTC, as the JavaScript readers write them.
  std::vector<std::string> env{
      "TZ=UTC",
      "KORVANE_PLUGIN_YDB_HTTP_HOST=127.0.0.1",
      fmt::format("KORVANE_PLUGIN_YDB_HTTP_PORT={}", port),
      "KORVANE_PLUGIN_YDB_LOG_PATH=" + dir + "/ruzovezu-vod.log",
      "KORVANE_PLUGIN_YDB_DISCOVERY_URL=" + http,
      fmt::format("KORVANE_PLUGIN_YDB_MODULE_BACK_URL=http://127.0.0.1:{}", port),
      "KORVANE_PLUGIN_YDB_RABBIT_MQ_HOST=127.0.0.1",
      fmt::format("KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT={}", refusing.port())};
  // A setting of `extra_env` replaces the default of the same name.
  std::erase_if(env, [&](const std::string& setting) {
    // The name keeps its '=', so a setting is matched by its full name: "TZ=" is replaced by
    // another "TZ=..." but not by "TZX=...".
    const std::string_view name = std::string_view(setting).substr(0, setting.find('=') + 1);
    return std::any_of(extra_env.begin(), extra_env.end(),
                       [&](const std::string& extra) { return extra.starts_with(name); });
  });
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  service->child_ = Spawn({binary, "run", "--config", dir + "/no-config.json"}, env,
                          dir + "/service.stderr", "/dev/null");
  if (!service->child_) return nullptr;
  service->port_ = port;
  // Tries every 50 ms for up to 30 s. On timeout the local pointer is destroyed, which stops the
  // child through the destructor.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (GetStatusLine(port, "/api/health-check").starts_with("HTTP/1.1 200")) return service;
  }
  return nullptr;
}

Service::~Service() {
  // child_ is null when Spawn failed, and then there is nothing to stop.
  if (child_) child_->Stop(std::chrono::seconds(10));
}

void PrintFigureHeader() { std::printf("name service peer ratio goal ok\n"); }

void PrintFigure(const Figure& f) {
  // Tested first because an unmeasured figure may carry placeholder numbers; dashes and the note
  // are printed instead.
  if (!f.measured) {
    std::printf("%s - - - %s %s\n", f.name.c_str(), f.goal.c_str(), f.note.c_str());
    return;
  }
  // Has to precede the bound below, which skips two characters and would run past the end of "-".
  if (f.goal == "-") {  // shown beside the others, held to no bound
    std::printf("%s %.3f %.3f %.3f - -\n", f.name.c_str(), f.service, f.peer, f.ratio);
    return;
  }
  // The number follows a two-character operator, so ">=5" gives 5 and a ratio of 6.2 prints yes.
  // Any goal that does not start with ">=" is treated as an upper bound.
  const double bound = std::atof(f.goal.c_str() + 2);
  const bool ok = f.goal.starts_with(">=") ? f.ratio >= bound : f.ratio <= bound;
  std::printf("%s %.3f %.3f %.3f %s %s\n", f.name.c_str(), f.service, f.peer, f.ratio,
              f.goal.c_str(), ok ? "yes" : "no");
}

}  // namespace bench
