/*
 * Checks the text and status of the service errors and that they can still be found, with their
 * source, after further wrapping.
 */
#include "zeduve/tools/server-errors/server_errors.h"

#include <gtest/gtest.h>

namespace zeduve::tools::server_errors {
namespace {

TEST(ServiceErrorTest, TextAndChain) {
  const base::Error cause = base::Error::New("dial failed");
  struct Case {
    base::Error err;
    std::string text;
    int code;
  };
  // Only the bad request has a source, so both forms of the text are covered.
  const Case cases[] = {
      {NewBadGatewayError("file-storage can't be reached"),
       "[bad gateway] - Bad gateway: file-storage can't be reached", 502},
      {NewBadRequestError("bad host", cause),
       "[bad request] - Bad request: bad host, error: dial failed", 400},
      {NewNotFoundError("no table"), "[not found] - Not found: no table", 404},
      {NewUnauthorizedError("x"), "[unauthorized] - Unauthorized: x", 401},
      {NewForbiddenError("x"), "[forbidden] - Forbidden: x", 403},
      {NewInternalServerError("x"), "[internal server error] - Internal server error: x", 500},
  };
  for (const auto& c : cases) {
    // The extra layer makes AsServiceError search the chain instead of looking at the outermost
    // error alone.
    const base::Error wrapped = base::Wrap(c.err, "outer");
    EXPECT_EQ(wrapped.Text(), "outer: " + c.text);
    const ServiceError* found = AsServiceError(wrapped);
    ASSERT_NE(found, nullptr) << c.text;
    EXPECT_EQ(found->HttpCode, c.code);
  }
  // The cause lies two levels down, below the wrapper and the service error.
  EXPECT_TRUE(base::Is(base::Wrap(NewBadRequestError("bad host", cause), "outer"), cause));
  // A plain error has no service error in its chain, which gives nullptr.
  EXPECT_EQ(AsServiceError(cause), nullptr);
}

}  // namespace
}  // namespace zeduve::tools::server_errors
