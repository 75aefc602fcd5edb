// Runs a ydb-lite server as a child process for a test: binds 127.0.0.1 on a free port, reads the
// port from its first line of output, and stops it (SIGTERM, then SIGKILL) when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/testing/subprocess.h"
#include "tests/testing/temp_dir.h"

namespace tests::testing {

// The ydb-lite binary this build made; empty when the build has none.
std::string YdbLiteBinary();

class YdbLiteProcess {
 public:
  // Starts ydb-lite with `args` (added after --host 127.0.0.1 --port `port`, 0 for a free one).
  // Fails when it has not reported its port within `startup` (generating big tables takes a
  // while).
  static base::Result<std::unique_ptr<YdbLiteProcess>> Start(
      const std::vector<std::string>& args,
      std::chrono::milliseconds startup = std::chrono::seconds(60), int port = 0);
  ~YdbLiteProcess();

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string address(const std::string& database = "/local", bool secure = false) const;
  // Everything the server wrote to standard error so far (collected on demand).
  std::string Stderr() const;

 private:
  YdbLiteProcess() = default;
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
};

}  // namespace tests::testing
