#include <sched.h>

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/task_group.h"
#include "base/terminator.h"
#include "base/trace/trace.h"
#include "cmd/app.h"
#include "internal/di/injector.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;
using zeduve::tools::logging::system_logger::GetSystemLogger;

constexpr auto kHookLimit = 10s;
constexpr auto kTerminationLimit = 30s;

int AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The I/O pool of the HTTP server sizes itself to the CPUs; this reports the figure.
void runtimeConfig() {
  std::cout << fmt::format("Running with {} CPUs\n", AvailableCpus());
  std::cout.flush();
}

void startHttpServer(base::TaskGroup& group, internal::di::Container& container,
                     base::Terminator& terminator) {
  auto server = container.HttpServer();
  auto logger = GetSystemLogger();
  group.Go([server, logger](const base::Context& ctx) -> base::Error {
    base::Error err = server->Start(ctx);
    logger->ErrorfWithCtx(ctx, "{}", err);
    return base::Wrap(err, "cmd startHttpServer Start failed");
  });
  terminator.RegisterHook("httpServer", 2, kHookLimit, [server, logger](const base::Context& ctx) {
    if (base::Error err = server->Shutdown(ctx)) logger->ErrorfWithCtx(ctx, "{}", err);
  });
}

}  // namespace

int Run() {
  runtimeConfig();
  auto container = internal::di::MakeInjector();
  auto logger = GetSystemLogger();

  auto [run_ctx, run_span] = base::trace::GetTracer("cmd").Start(base::Context::Background(), "Run");
  // The application context derives from the run context and carries the same trace.
  base::Terminator terminator(run_ctx, [logger, run_ctx = run_ctx](const std::string& line) {
    logger->InfofWithCtx(run_ctx, "{}", line);
  });
  base::Error wait_error;
  {
    base::TaskGroup group(terminator.context());
    startHttpServer(group, *container, terminator);
    wait_error = terminator.Wait(group.context(), kTerminationLimit);
    if (wait_error) logger->Current().WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}", wait_error);
  }
  run_span->End();
  return 0;
}

}  // namespace cmd
