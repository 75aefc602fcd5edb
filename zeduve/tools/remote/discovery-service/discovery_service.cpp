/*
 * Keeps a service registered with discovery. `Register` repeats the registration until discovery
 * also finds the service, then starts a thread that sends heartbeats and registers again when
 * discovery no longer knows the service. `Deregister`, a later successful `Register` and the
 * destructor stop that thread by cancelling its context and joining it. The mutex guards only the
 * thread handle and its canceler, and the heartbeat loop does not take it.
 */
#include "zeduve/tools/remote/discovery-service/discovery_service.h"

#include <thread>

#include "base/dependencies.h"
#include "base/mutex.h"

namespace zeduve::tools::remote::discovery_service {

namespace {

using discovery_client::RoleModel;

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class service final : public Interface {
 public:
  service(discovery_client::Interface& client, std::chrono::milliseconds heartbeat_interval,
          ServiceParams params)
      : client_(client), heartbeatInterval_(heartbeat_interval), params_(std::move(params)) {}
  // The thread uses `this`, so it has to be joined before the members go away.
  ~service() override { stopHeartbeat(); }

  // Blocks until registered or until `ctx` ends. On failure it returns before touching the
  // heartbeat, so one started earlier keeps running.
  base::Result<uint64_t> Register(const base::Context& ctx, const RegisterParams& params) override {
    auto id = registerService(ctx, params.Address, params.RoleModel);
    if (!id) return id;
    // Assigning to a `std::thread` that is still joinable ends the program, so the old one is
    // joined first.
    stopHeartbeat();
    // The heartbeat's context derives from the caller's, so the heartbeat ends when `ctx` does:
    // pass one that lasts as long as the registration.
    auto [heartbeat_ctx, cancel] = base::WithCancel(ctx);
    base::MutexLock lock(mu_);
    cancelHeartbeat_ = cancel;
    // Context and parameters are copied into the thread, which outlives this call.
    heartbeat_ = std::thread([this, heartbeat_ctx = heartbeat_ctx, params] {
      heartbeat(heartbeat_ctx, params.Address, params.RoleModel);
    });
    return id;
  }

  bool Deregister(const base::Context& ctx, const std::string& address, uint64_t id) override {
    const bool reached = client_.Deregister(ctx, address, id);
    if (!reached) {
      params_.logger->ErrorfWithCtx(ctx, "discovery_service service Deregister Deregister failed");
    }
    // The heartbeat stops even when no answer came; the result reports only whether discovery was
    // reached.
    stopHeartbeat();
    return reached;
  }

 private:
  // Registers, then checks that discovery finds the service, until both succeed or `ctx` ends.
  base::Result<uint64_t> registerService(const base::Context& ctx, const std::string& address,
                                         const std::optional<RoleModel>& role_model) {
    // Each call gets its own backoff, so a re-registration does not carry on the waits of an
    // earlier one.
    auto backoff = NewBackoff(std::chrono::seconds(15), BackoffWithLogger(params_.logger),
                              BackoffWithSleeper(params_.sleeper));
    for (;;) {
      auto [accepted, id] = client_.Register(ctx, address, role_model);
      // The look-up runs only after an accepted registration. If it fails, the next round
      // registers again, and the identifier returned is that of the last round.
      if (accepted && client_.HealthCheckMe(ctx)) return id;
      if (auto err = backoff->BackoffRetry(ctx)) {
        // Accepted but not found: discovery cannot reach the announced address.
        err = base::Wrap(err, accepted ? "discovery_service service register HealthCheck failed: "
                                         "please, check back_url"
                                       : "discovery_service service register BackoffRetry failed");
        params_.logger->ErrorfWithCtx(ctx, "{}", err);
        return base::Fail(err);
      }
    }
  }

  void heartbeat(const base::Context& ctx, const std::string& address,
                 const std::optional<RoleModel>& role_model) {
    // The first heartbeat is due one interval after the start, as the registration has only just
    // succeeded.
    auto next = std::chrono::steady_clock::now() + heartbeatInterval_;
    while (!ctx.WaitUntil(next)) {
      // Other errors are only logged, and the next tick tries again.
      const base::Error err = client_.Heartbeat(ctx);
      if (base::Is(err, discovery_client::ErrServiceNotRegistered())) {
        // The identifier of a re-registration is not kept: the first one stays in use.
        if (auto again = registerService(ctx, address, role_model); !again) {
          params_.logger->WarningfWithCtx(
              ctx, "discovery_client client Register register failed: {}", again.error());
        }
      } else if (err) {
        params_.logger->WarningfWithCtx(
            ctx, "discovery_client client Register heartbeat failed: {}", err);
      }
      // Ticks missed while a heartbeat ran are not queued: at most one is due at once.
      next += heartbeatInterval_;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 s interval, `next` at 20 s and `now` at 47 s, the division gives 2 and `next`
      // becomes 40 s: one heartbeat is due at once, the following one at 50 s.
      if (next < now) next += (now - next) / heartbeatInterval_ * heartbeatInterval_;
    }
  }

  // Must not be called from the heartbeat thread, which cannot join itself. A repeated call finds
  // no joinable thread and does not wait.
  void stopHeartbeat() {
    std::thread task;
    base::Canceler cancel;
    {
      // The handles are moved out under the lock but joined outside it, so the lock is not held
      // while a running request finishes.
      base::MutexLock lock(mu_);
      task = std::move(heartbeat_);
      cancel = std::move(cancelHeartbeat_);
      cancelHeartbeat_ = {};
    }
    // Cancelling comes first, since the join would otherwise wait on a loop that has no reason to
    // end.
    cancel();
    if (task.joinable()) task.join();
  }

  // Borrowed; it must outlive this object, whose thread calls it until joined.
  discovery_client::Interface& client_;
  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  const std::chrono::milliseconds heartbeatInterval_;
  ServiceParams params_;
  base::Mutex mu_;
  base::Canceler cancelHeartbeat_ GUARDED_BY(mu_);
  // NOLINTEND(readability-identifier-naming)
  std::thread heartbeat_ GUARDED_BY(mu_);
};

}  // namespace

ServiceOption ServiceWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](ServiceParams& params) { params.logger = logger; };
}

ServiceOption ServiceWithBackoffSleeper(BackoffSleeper sleeper) {
  return [sleeper = std::move(sleeper)](ServiceParams& params) { params.sleeper = sleeper; };
}

std::unique_ptr<Interface> NewService(discovery_client::Interface* client,
                                      std::chrono::milliseconds heartbeat_interval,
                                      const std::vector<ServiceOption>& options) {
  // Checked before `*client` is formed below.
  base::RequireDependencies("discovery_service NewService",
                            {{"discovery client", client != nullptr}});
  ServiceParams params{.logger = FallbackLogger(), .sleeper = {}};
  // Options run in the order given, so a later one overrides an earlier one.
  for (const auto& option : options) option(params);
  // An option may have set a null logger, and the code above calls the logger without checking it.
  if (!params.logger) params.logger = FallbackLogger();
  return std::make_unique<service>(*client, heartbeat_interval, std::move(params));
}

}  // namespace zeduve::tools::remote::discovery_service
