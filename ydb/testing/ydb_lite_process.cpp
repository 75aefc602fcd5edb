/*
 * Starts a server as a child process, learns its port from its output and cleans up afterwards.
 * Start records the process id, the pipe and the stderr file in the object as it goes, so an early
 * return leaves the destructor to stop the child and remove the file. The port is valid only once
 * the first output line has been read, and the address is built from it.
 */
#include "ydb/testing/ydb_lite_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ydb::testing {

std::string YdbLiteBinary() {
#ifdef YDB_LITE_BINARY
  return YDB_LITE_BINARY;
#else
  // The empty path makes Start fail with an error instead of trying to run something.
  return {};
#endif
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ydb-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

base::Result<std::unique_ptr<YdbLiteProcess>> YdbLiteProcess::Start(
    const std::vector<std::string>& args) {
  std::string binary = YdbLiteBinary();
  if (binary.empty()) return base::Fail(base::Errorf("this build has no ydb-lite"));
  std::unique_ptr<YdbLiteProcess> p(new YdbLiteProcess());
  char stderr_template[] = "/tmp/ydb-lite-stderr-XXXXXX";
  int err_fd = mkstemp(stderr_template);
  if (err_fd < 0) return base::Fail(base::Errorf("mkstemp failed"));
  p->stderr_path_ = stderr_template;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe failed"));
  std::vector<std::string> argv_text = {binary, "--host", "127.0.0.1", "--port", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change until the spawn call has returned.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes to a file, not a pipe, so a talkative server cannot block on a full pipe,
  // and Stderr can read the text at any time.
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The test's own sockets are not close-on-exec (Asio opens them without it): a child that
  // inherited a listening socket would keep its port taken after the test closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read below would never report end of file when the
  // child exits.
  close(out[1]);
  close(err_fd);
  p->stdout_fd_ = out[0];
  if (rc != 0) {
    // Keeps the destructor from signalling or waiting for a process that was never started.
    p->pid_ = -1;
    return base::Fail(base::Errorf("cannot start {}: {}", binary, strerror(rc)));
  }
  // "ydb-lite listening on 127.0.0.1:<port>"
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return base::Fail(base::Errorf("ydb-lite did not start: {}", p->Stderr()));
    pollfd fd{p->stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(p->stdout_fd_, buf, sizeof buf);
    if (n <= 0) return base::Fail(base::Errorf("ydb-lite exited: {}", p->Stderr()));
    line.append(buf, static_cast<size_t>(n));
  }
  auto colon = line.rfind(':', line.find('\n'));
  if (colon == std::string::npos) return base::Fail(base::Errorf("unexpected output {:?}", line));
  p->port_ = std::atoi(line.c_str() + colon + 1);
  return p;
}

YdbLiteProcess::~YdbLiteProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool exited = false;
    // Allows about five seconds for a clean stop: 100 tries, 50 ms apart. waitpid with WNOHANG
    // returns 0 while the child still runs.
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends, and it reaps the child so that no
      // zombie stays behind.
      waitpid(pid_, &status, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

std::string YdbLiteProcess::address(const std::string& database, bool secure) const {
  std::string escaped;
  // Only slashes are escaped: "/local" becomes "%2Flocal" in the query string.
  for (char c : database) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  return std::string(secure ? "grpcs" : "grpc") + "://127.0.0.1:" + std::to_string(port_) +
         "/?database=" + escaped;
}

std::string YdbLiteProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ydb::testing
