// Runs a ydb-lite server as a child process for a test: binds 127.0.0.1 on a free port, reads the
// port from its first line of output, and stops it (SIGTERM, then SIGKILL) when destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace ydb::testing {

// The ydb-lite binary this build made; empty when the build has none.
std::string YdbLiteBinary();

class YdbLiteProcess {
 public:
  // Starts ydb-lite with `args` (added after --host 127.0.0.1 --port 0).
  static base::Result<std::unique_ptr<YdbLiteProcess>> Start(const std::vector<std::string>& args);
  ~YdbLiteProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string address(const std::string& database = "/local", bool secure = false) const;
  // Everything the server wrote to standard error so far (collected on demand).
  std::string Stderr() const;

 private:
  YdbLiteProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::string stderr_path_;
};

// A temporary directory removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace ydb::testing
