// A fake IAM token endpoint over loopback HTTP: POST /iam/v1/tokens with {"jwt": ...} answers
// {"iamToken": ..., "expiresAt": ...} when the JWT carries the expected key id, issuer and
// audience and its PS256 signature verifies with the key's public part; 401 otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/testing/serving_thread.h"

namespace ydb::testing {

class FakeIam {
 public:
  FakeIam(std::string key_id, std::string account_id, std::string public_pem, std::string token);
  ~FakeIam();

  // "http://127.0.0.1:<port>/iam/v1/tokens"
  const std::string& url() const { return url_; }
  int issued() const { return issued_.load(); }
  int refused() const { return refused_.load(); }

 private:
  void handle(base::http::RequestContext& c);

  const std::string key_id_;
  const std::string account_id_;
  const std::string public_pem_;
  const std::string token_;
  std::string url_;
  std::atomic<int> issued_{0};
  std::atomic<int> refused_{0};
  base::http::Router router_;
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::testing::ServingThread> serving_;  // declared after what it serves
};

}  // namespace ydb::testing
