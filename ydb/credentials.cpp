// Token sources: static credentials (a Login call), service-account keys (a signed JWT exchanged
// at the IAM endpoint) and fixed tokens.
#include <boost/json.hpp>

#include "base/curl/transfer.h"
#include "base/mutex.h"
#include "ydb/detail.h"

namespace ydb::detail {
namespace {

using base::Errorf;
using SystemClock = std::chrono::system_clock;

// A cached token and when to replace it. Renewal starts halfway through the token's life, so a
// failed renewal still leaves time to try again while the old token works.
struct CachedToken {
  std::string token;
  SystemClock::time_point renew_at;
  SystemClock::time_point expires_at;

  bool Fresh(SystemClock::time_point now) const { return !token.empty() && now < renew_at; }
  bool Usable(SystemClock::time_point now) const { return !token.empty() && now < expires_at; }
  void Set(std::string t, SystemClock::time_point now, SystemClock::time_point expires) {
    token = std::move(t);
    expires_at = expires;
    renew_at = now + (expires - now) / 2;
  }
};

// A token source that caches what `fetch` obtains and renews it without holding its lock over the
// network: while one call renews, the others go on with the cached token as long as it works, so a
// slow or failing identity service does not stall every call. Calls without a usable token make
// their own attempt.
class RenewingTokenSource : public TokenSource {
 public:
  base::Result<std::string> Token(const base::Context& ctx) final {
    const auto now = SystemClock::now();
    {
      base::MutexLock lock(mu_);
      if (cached_.Fresh(now)) return cached_.token;
      if (renewals_ > 0 && cached_.Usable(now)) return cached_.token;
      ++renewals_;
    }
    auto fresh = fetch(ctx, now);
    base::MutexLock lock(mu_);
    --renewals_;
    if (!fresh) {
      if (cached_.Usable(SystemClock::now()) && !ctx.Done()) return cached_.token;
      return base::Fail(fresh.error());
    }
    cached_.Set(std::move(fresh->first), now, fresh->second);
    return cached_.token;
  }

 protected:
  // A new token and when it expires; errors say whose token it is.
  using Fetched = std::pair<std::string, SystemClock::time_point>;
  virtual base::Result<Fetched> fetch(const base::Context& ctx, SystemClock::time_point now) = 0;

 private:
  base::Mutex mu_;
  CachedToken cached_ GUARDED_BY(mu_);
  int renewals_ GUARDED_BY(mu_) = 0;  // renewals in flight
};

class StaticTokenSource final : public RenewingTokenSource {
 public:
  StaticTokenSource(const std::shared_ptr<grpc::Channel>& channel, std::string user,
                    std::string password)
      : stub_(Ydb::Auth::V1::AuthService::NewStub(channel)),
        user_(std::move(user)),
        password_(std::move(password)) {}

 private:
  base::Result<Fetched> fetch(const base::Context& ctx, SystemClock::time_point now) override {
    auto fresh = login(ctx);
    if (!fresh) return base::Fail(base::Wrap(fresh.error(), "ydb: login as " + user_));
    // Tokens that do not say when they expire are renewed every few minutes.
    auto expires = JwtExpiry(*fresh).value_or(now + std::chrono::minutes(5));
    return Fetched(std::move(*fresh), expires);
  }

  base::Result<std::string> login(const base::Context& ctx) {
    if (auto err = ctx.Err()) return base::Fail(err);
    // Login carries no database or token headers, as YDB expects.
    grpc::ClientContext grpc;
    SetDeadline(grpc, ctx);
    auto cancel = ctx.OnDone([&grpc] { grpc.TryCancel(); });
    Ydb::Auth::LoginRequest request;
    request.set_user(user_);
    request.set_password(password_);
    Ydb::Auth::LoginResponse response;
    grpc::Status status = stub_->Login(&grpc, request, &response);
    cancel.Reset();
    if (!status.ok()) {
      if (auto err = ctx.Err()) return base::Fail(err);
      return base::Fail(TransportFailure(status));
    }
    if (auto err = OperationFailure(response.operation())) return base::Fail(err);
    Ydb::Auth::LoginResult result;
    if (!response.operation().result().UnpackTo(&result) || result.token().empty()) {
      return base::Fail(Errorf("ydb: login answer carries no token"));
    }
    return result.token();
  }

  std::unique_ptr<Ydb::Auth::V1::AuthService::Stub> stub_;
  const std::string user_;
  const std::string password_;
};

// POSTs {"jwt": ...} to the IAM token URL; answers {"iamToken": ..., "expiresAt": ...}.
base::Result<std::pair<std::string, SystemClock::time_point>> exchangeJwt(const base::Context& ctx,
                                                                          const std::string& url,
                                                                          const std::string& jwt) {
  // Token answers are small; anything much larger is not one.
  constexpr size_t kMaxAnswer = 1 << 20;
  auto answer =
      base::curl::Fetch(ctx,
                        {.method = "POST",
                         .url = url,
                         .header = {{"Content-Type", "application/json"}},
                         .body = boost::json::serialize(boost::json::object{{"jwt", jwt}}),
                         // A deadline of the context ends the exchange sooner.
                         .time_limit = std::chrono::seconds(30)},
                        kMaxAnswer);
  if (auto err = ctx.Err()) return base::Fail(err);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "ydb: IAM token request to " + url));
  if (answer->status_code != 200) {
    return base::Fail(
        Errorf("ydb: IAM token request to {}: HTTP status {}", url, answer->status_code));
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(answer->body, ec);
  const boost::json::object* o = !ec ? parsed.if_object() : nullptr;
  const boost::json::value* token = o ? o->if_contains("iamToken") : nullptr;
  const boost::json::value* expires = o ? o->if_contains("expiresAt") : nullptr;
  if (!token || !token->is_string() || token->as_string().empty() || !expires ||
      !expires->is_string()) {
    return base::Fail(Errorf("ydb: IAM token answer from {} lacks iamToken or expiresAt", url));
  }
  auto at = ParseRfc3339(expires->as_string());
  if (!at) return base::Fail(base::Wrap(at.error(), "ydb: IAM token answer from " + url));
  return std::make_pair(std::string(token->as_string()), *at);
}

class ServiceAccountTokenSource final : public RenewingTokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, std::string endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)) {}

 private:
  base::Result<Fetched> fetch(const base::Context& ctx, SystemClock::time_point now) override {
    // The JWT only has to live through the exchange.
    auto jwt = SignJwt(key_, endpoint_, now, std::chrono::minutes(10));
    if (!jwt) return base::Fail(jwt.error());
    auto fresh = exchangeJwt(ctx, endpoint_, *jwt);
    if (!fresh) {
      return base::Fail(
          base::Wrap(fresh.error(),
                     "ydb: service account " + key_.service_account_id + " (key " + key_.id + ")"));
    }
    return fresh;
  }

  const ServiceAccountKey key_;
  const std::string endpoint_;
};

class FixedTokenSource final : public TokenSource {
 public:
  explicit FixedTokenSource(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  const std::string token_;
};

}  // namespace

std::unique_ptr<TokenSource> NewStaticTokenSource(const std::shared_ptr<grpc::Channel>& channel,
                                                  std::string user, std::string password) {
  return std::make_unique<StaticTokenSource>(channel, std::move(user), std::move(password));
}

std::unique_ptr<TokenSource> NewServiceAccountTokenSource(ServiceAccountKey key,
                                                          std::string iam_endpoint) {
  return std::make_unique<ServiceAccountTokenSource>(std::move(key), std::move(iam_endpoint));
}

std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token) {
  return std::make_unique<FixedTokenSource>(std::move(token));
}

}  // namespace ydb::detail
