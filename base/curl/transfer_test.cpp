#include "base/curl/transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/testing/serving_thread.h"
#include "base/testing/matchers.h"

namespace base::curl {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// A loopback server whose /bytes/:n answers n bytes.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/bytes/:n", {[](http::RequestContext& c) {
                  c.String(200, std::string(std::stoul(c.Param("n")), 'x'));
                }});
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); },
        http::ServerOptions{});
    serving_ = std::make_unique<http::testing::ServingThread>(
        [this](const http::testing::ServingThread::OnListening& on_listening) {
          return server_->ListenAndServe(Context::Background(), on_listening);
        });
    ASSERT_NE(serving_->port(), 0) << serving_->Stopped();
  }
  void TearDown() override {
    // The test is over; a server slow to stop is no finding of it.
    (void)server_->Shutdown(Context::Background());
    serving_.reset();
  }

  std::string url(size_t bytes) const {
    return "http://" + serving_->address() + "/bytes/" + std::to_string(bytes);
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::testing::ServingThread> serving_;  // declared after what it serves
};

TEST_F(FetchTest, ReadsAnswersUpToTheLimitAndRefusesLargerOnes) {
  constexpr size_t kLimit = 100000;  // beyond what one read of the transfer takes
  for (size_t bytes : {size_t{0}, kLimit, kLimit + 1}) {
    auto answer = Fetch(Context::Background(), {.url = url(bytes)}, kLimit);
    if (bytes > kLimit) {
      EXPECT_THAT(answer, ErrorText("the answer's body is larger than 100000 bytes"));
      continue;
    }
    ASSERT_THAT(answer, IsOk()) << bytes;
    EXPECT_EQ(answer->status_code, 200);
    EXPECT_EQ(answer->body, std::string(bytes, 'x'));
  }
}

}  // namespace
}  // namespace base::curl
