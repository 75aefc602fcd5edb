#include "tests/testing/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tests::testing {

namespace {

// An unnamed file the child writes to and the parent reads from; returns the child's end and
// sets `read_fd` to the parent's.
int captureFile(int& read_fd) {
  char name[] = "/tmp/subprocess-output-XXXXXX";
  const int write_fd = mkostemp(name, O_CLOEXEC);
  if (write_fd < 0) throw std::runtime_error(std::string("mkostemp: ") + std::strerror(errno));
  read_fd = open(name, O_RDONLY | O_CLOEXEC);
  unlink(name);
  if (read_fd < 0) {
    close(write_fd);
    throw std::runtime_error(std::string("open: ") + std::strerror(errno));
  }
  return write_fd;
}

// The child's end of an output stream: a capture file, or the file at `path`.
int outputFile(const std::string& path, int& read_fd) {
  if (path.empty()) return captureFile(read_fd);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                       const OutputFiles& files) {
  const int out = outputFile(files.stdout_path, out_fd_);
  int err = -1;
  try {
    err = outputFile(files.stderr_path, err_fd_);
  } catch (...) {
    close(out);
    if (out_fd_ >= 0) close(out_fd_);
    throw;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // The test's own sockets are not close-on-exec (Asio opens them without it): a child that
  // inherited a listening socket would keep its port taken after the test closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> env_text;
  for (auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  close(err);
  if (rc != 0) {
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Subprocess::drain() {
  base::MutexLock lock(mu_);
  char buffer[4096];
  for (auto [fd, text] : {std::pair{out_fd_, &out_}, {err_fd_, &err_}}) {
    // A regular file: reading stops at what the child has written so far.
    for (; fd >= 0;) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    drain();
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  return status_;
}

void Subprocess::Signal(int signal) {
  if (!status_) kill(pid_, signal);
}

int Subprocess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = Wait(grace)) return *status;
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(5)).value_or(-1);
}

std::string Subprocess::Stdout() {
  drain();
  base::MutexLock lock(mu_);
  return out_;
}

std::string Subprocess::Stderr() {
  drain();
  base::MutexLock lock(mu_);
  return err_;
}

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool ended = Wait(std::chrono::milliseconds(0)).has_value();  // reads what is written
    {
      base::MutexLock lock(mu_);
      if (const size_t end = out_.find('\n', lines_read_to_); end != std::string::npos) {
        std::string line = out_.substr(lines_read_to_, end - lines_read_to_);
        lines_read_to_ = end + 1;
        return line;
      }
    }
    if (ended || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<uint16_t>(below_ephemeral(random));
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(boost::asio::ip::tcp::v4(), error);
    if (!error) acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return port;
  }
  return 0;
}

Completed RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds limit) {
  Subprocess process(std::move(argv), env);
  auto status = process.Wait(limit);
  return Completed{status.value_or(-1), process.Stdout(), process.Stderr()};
}

}  // namespace tests::testing
