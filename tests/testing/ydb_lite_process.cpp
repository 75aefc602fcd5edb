#include "tests/testing/ydb_lite_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tests::testing {

std::string YdbLiteBinary() {
#ifdef YDB_LITE_BINARY
  return YDB_LITE_BINARY;
#else
  return {};
#endif
}

base::Result<std::unique_ptr<YdbLiteProcess>> YdbLiteProcess::Start(
    const std::vector<std::string>& args, std::chrono::milliseconds startup, int port) {
  std::string binary = YdbLiteBinary();
  if (binary.empty()) return base::Fail(base::Errorf("this build has no ydb-lite"));
  std::vector<std::string> argv = {binary, "--host", "127.0.0.1", "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<YdbLiteProcess> p(new YdbLiteProcess());
  try {
    p->process_ = std::make_unique<Subprocess>(std::move(argv));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}", e.what()));
  }
  // "ydb-lite listening on 127.0.0.1:<port>"
  const auto until = std::chrono::steady_clock::now() + startup;
  for (;;) {
    const std::string out = p->process_->Stdout();
    if (const size_t eol = out.find('\n'); eol != std::string::npos) {
      const size_t colon = out.rfind(':', eol);
      if (colon == std::string::npos) {
        return base::Fail(base::Errorf("unexpected output {:?}", out.substr(0, eol)));
      }
      p->port_ = std::atoi(out.c_str() + colon + 1);
      return p;
    }
    if (p->process_->Wait(std::chrono::milliseconds(0))) {
      return base::Fail(base::Errorf("ydb-lite exited: {}", p->Stderr()));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Errorf("ydb-lite did not start: {}", p->Stderr()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

YdbLiteProcess::~YdbLiteProcess() {
  if (process_) process_->Stop();
}

std::string YdbLiteProcess::address(const std::string& database, bool secure) const {
  std::string escaped;
  for (char c : database) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  return std::string(secure ? "grpcs" : "grpc") + "://127.0.0.1:" + std::to_string(port_) +
         "/?database=" + escaped;
}

std::string YdbLiteProcess::Stderr() const { return process_->Stderr(); }

}  // namespace tests::testing
