// A fake IAM token endpoint over loopback HTTP: POST /iam/v1/tokens with {"jwt": ...} answers
// {"iamToken": ..., "expiresAt": ...} when the JWT carries the expected key id, issuer and
// audience and its PS256 signature verifies with the key's public part; 401 otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/router.h"
#include "base/http/server.h"

namespace tests::testing {

class FakeIam {
 public:
  FakeIam(std::string key_id, std::string account_id, std::string public_pem, std::string token);
  ~FakeIam();

  // "http://127.0.0.1:<port>/iam/v1/tokens"
  std::string url() const;
  int issued() const { return issued_.load(); }
  int refused() const { return refused_.load(); }

 private:
  void handle(base::http::RequestContext& c);

  const std::string key_id_;
  const std::string account_id_;
  const std::string public_pem_;
  const std::string token_;
  mutable std::mutex mu_;
  std::string url_;  // set once the server listens
  std::atomic<int> issued_{0};
  std::atomic<int> refused_{0};
  base::http::Router router_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

}  // namespace tests::testing
