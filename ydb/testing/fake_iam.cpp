/*
 * Serves a token endpoint on loopback for tests. The constructor registers the route, starts the
 * server on its own thread, and then builds the URL from the address the server got. Each request
 * goes through handle, which answers with the fixed token or with a 401 and bumps the matching
 * counter. Those counters are atomic because the server's thread writes them while a test reads
 * them.
 */
#include "ydb/testing/fake_iam.h"

#include <boost/json.hpp>
#include <stdexcept>

#include "base/base64.h"
#include "ydb/jwt.h"
#include "ydb/testing/test_pki.h"
#include "ydb/value.h"

namespace ydb::testing {

FakeIam::FakeIam(std::string key_id, std::string account_id, std::string public_pem,
                 std::string token)
    : key_id_(std::move(key_id)),
      account_id_(std::move(account_id)),
      public_pem_(std::move(public_pem)),
      token_(std::move(token)) {
  router_.POST("/iam/v1/tokens", {[this](base::http::RequestContext& c) { handle(c); }});
  base::http::ServerOptions options;
  options.io_threads = 1;
  server_ = std::make_unique<base::http::Server>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) { router_.ServeHTTP(w, r); },
      options);
  serving_ = std::make_unique<base::http::testing::ServingThread>(
      [this](const base::http::testing::ServingThread::OnListening& on_listening) {
        return server_->ListenAndServe(base::Context::Background(), on_listening);
      });
  // Port 0 means no listening address came up, so the reason is taken from the stopped thread and
  // construction fails here.
  if (serving_->port() == 0) {
    throw std::runtime_error("the fake IAM endpoint did not listen: " + serving_->Stopped().Text());
  }
  // The URL doubles as the audience a JWT has to name, so it depends on the port chosen above.
  url_ = "http://" + serving_->address() + "/iam/v1/tokens";
}

FakeIam::~FakeIam() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // The test is over; a server slow to stop is no finding of it.
  (void)server_->Shutdown(ctx);
  cancel();
  serving_.reset();
}

void FakeIam::handle(base::http::RequestContext& c) {
  auto refuse = [&](const std::string& why) {
    ++refused_;
    c.String(401, why);
  };
  auto body = c.request().Body();
  if (!body) return refuse("no body");
  boost::system::error_code ec;
  auto json = boost::json::parse(*body, ec);
  if (ec || !json.is_object() || !json.as_object().contains("jwt")) return refuse("no jwt");
  std::string jwt(json.at("jwt").as_string());
  if (VerifyPs256(jwt, public_pem_)) return refuse("bad signature");
  auto first = jwt.find('.');
  // The signature check has already ensured at least one dot. For "a.b.c", first is 1 and second
  // is 3, so the claims are the one character from index 2.
  auto second = jwt.find('.', first + 1);
  // Parts that are not base64url become empty texts, which do not parse as JSON.
  auto header = boost::json::parse(base::Base64Decode(jwt.substr(0, first)).value_or(""), ec);
  if (ec) return refuse("unreadable header");
  auto claims = boost::json::parse(
      base::Base64Decode(jwt.substr(first + 1, second - first - 1)).value_or(""), ec);
  if (ec || header.at("alg") != "PS256" || header.at("kid") != key_id_.c_str() ||
      claims.at("iss") != account_id_.c_str() || claims.at("aud") != url().c_str()) {
    return refuse("unexpected header or claims");
  }
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Integer division drops the fraction of a second: 5250000 microseconds become 5000000.
  std::string expires =
      ydb::FormatMicros((now + std::chrono::hours(1)).count() / 1000000 * 1000000);
  ++issued_;
  c.Data(200, "application/json",
         boost::json::serialize(boost::json::object{{"iamToken", token_}, {"expiresAt", expires}}));
}

}  // namespace ydb::testing
