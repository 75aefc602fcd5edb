#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "api/http/server.h"
#include "base/proc_stat.h"
#include "base/task_group.h"
#include "base/terminator.h"
#include "base/trace/trace.h"
#include "cmd/app.h"
#include "config/config.h"
#include "internal/di/injector.h"
#include "internal/remote/discovery-client/discovery_client.h"
#include "internal/services/operational-metrics/operational_metrics.h"
#include "zeduve/tools/logging/hooks/rabbitmq_hook.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;
using zeduve::tools::logging::system_logger::GetSystemLogger;

constexpr auto kHookLimit = 10s;
constexpr auto kTerminationLimit = 30s;
// How long requests still running after the hooks get to end once their contexts have ended.
constexpr auto kRequestGrace = 1s;

// The I/O pool of the HTTP server sizes itself to the CPUs the process may use; this reports the
// figure.
void runtimeConfig() {
  std::cout << fmt::format("Running with {} CPUs\n", base::UsableCpus());
  std::cout.flush();
}

void startHttpServer(base::TaskGroup& group, internal::di::Container& container,
                     base::Terminator& terminator) {
  api::http::Server& server = container.HttpServer();
  auto logger = GetSystemLogger();
  group.Go([&server, logger](const base::Context& ctx) -> base::Error {
    base::Error err = server.Start(ctx);
    logger->ErrorfWithCtx(ctx, "{}", err);
    return base::Wrap(err, "cmd startHttpServer Start failed");
  });
  terminator.RegisterHook("httpServer", 2, kHookLimit, [&server, logger](const base::Context& ctx) {
    if (base::Error err = server.Shutdown(ctx)) logger->ErrorfWithCtx(ctx, "{}", err);
  });
}

// Registers with discovery in the background; once registered, opens the broker connection and
// ships log records to it. Until then the service serves with logs kept local. The hook
// deregisters with the identifier of the first registration.
void registerService(base::TaskGroup& group, internal::di::Container& container,
                     base::Terminator& terminator) {
  config::Config& cfg = config::Get();
  auto& registry = container.DiscoveryService();
  auto logger = GetSystemLogger();
  group.Go([&cfg, &container, &registry, logger](const base::Context& ctx) -> base::Error {
    auto id = registry.Register(ctx, {.Address = cfg.Discovery.Url, .RoleModel = std::nullopt});
    if (!id) return base::Wrap(id.error(), "cmd - registerService Register failed");
    logger->InfofWithCtx(ctx, "plugin-service registry success");
    cfg.SetDiscoveryID(*id);
    auto connection = container.Rabbit();
    if (!connection) return base::Wrap(connection.error(), "cmd - registerService Rabbit failed");
    // Declaring the log exchange can fail (an exchange of that name with other properties):
    // the task fails like any other, so that termination still deregisters.
    auto shipping = zeduve::tools::logging::hooks::InstallShipping(
        cfg.Log.Path, config::ServiceName, cfg.Log.Lvl, *connection, *id,
        {.queue_size = cfg.RabbitMQ.LogQueueSize}, logger);
    if (!shipping) {
      return base::Errorf("Fail to initialize logPublisher, error: {}", shipping.error());
    }
    internal::services::operational_metrics::SetLogQueueSource([hook = std::weak_ptr(*shipping)] {
      auto output = hook.lock();
      if (!output) return internal::services::operational_metrics::LogQueueFigures{};
      return internal::services::operational_metrics::LogQueueFigures{.dropped = output->Dropped(),
                                                                      .waiting = output->Waiting()};
    });
    return {};
  });
  terminator.RegisterHook("serviceRegistry", 1, kHookLimit,
                          [&cfg, &registry](const base::Context& ctx) {
                            (void)registry.Deregister(ctx, cfg.Discovery.Url, cfg.GetDiscoveryID());
                          });
}

// The failure that ended the run, or none when a signal did: the group context carries the error
// of the first failing task as its cause, and only the plain cancellation when its parent, the
// application context, ended first.
base::Error taskFailure(const base::Context& group_ctx) {
  base::Error cause = group_ctx.Cause();
  if (!cause || base::Is(cause, base::Canceled())) return {};
  return cause;
}

}  // namespace

int Run() {
  runtimeConfig();
  for (const base::Error& err :
       {internal::remote::discovery_client::ValidateAddresses(config::Get()),
        api::http::ValidateSettings(config::Get().Http)}) {
    if (err) {
      std::cerr << err.Text() << std::endl;
      return 1;
    }
  }
  auto container = internal::di::MakeInjector();
  auto logger = GetSystemLogger();

  auto [run_ctx, run_span] =
      base::trace::GetTracer("cmd").Start(base::Context::Background(), "Run");
  // The application context derives from the run context and carries the same trace.
  base::Terminator terminator(run_ctx, [logger, run_ctx = run_ctx](const std::string& line) {
    logger->InfofWithCtx(run_ctx, "{}", line);
  });
  base::Error failure;
  {
    base::TaskGroup group(terminator.context());
    startHttpServer(group, *container, terminator);
    registerService(group, *container, terminator);
    if (base::Error err = terminator.Wait(group.context(), kTerminationLimit)) {
      logger->Current().WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}", err);
    }
    failure = taskFailure(group.context());
  }
  // The termination keeps its limit: requests still running now are ended, and a handler that
  // does not return at once (work that ignores its context) is abandoned to the process exit.
  const size_t abandoned = container->HttpServer().EndRequests(
      std::min(terminator.Deadline(), base::Clock::now() + kRequestGrace));
  // Supervisors read the exit status: a run ended by a failing task is not a clean stop, and the
  // last record says why.
  if (failure) logger->ErrorfWithCtx(run_ctx, "cmd - Run failed: {}", failure);
  run_span->End();
  const int status = failure ? 1 : 0;
  if (abandoned > 0) {
    logger->ErrorfWithCtx(run_ctx, "cmd - Run: {} requests still running are abandoned", abandoned);
  }
  // The records still held back reach the file, standard output and the broker while the broker
  // connection is there (bounded: the broker may be away).
  logger->Current().core()->Flush();
  // Threads still running cannot be waited for: nothing may be destroyed under them (the hooks
  // borrow the server and the registration service from the container).
  if (abandoned > 0 || terminator.HooksStillRunning() > 0) std::_Exit(status);
  return status;
}

}  // namespace cmd
