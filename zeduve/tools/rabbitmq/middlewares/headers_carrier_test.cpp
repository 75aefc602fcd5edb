/*
 * Checks that the carrier exposes only text headers and that a trace survives the trip from one
 * context through a message into another.
 */
#include "zeduve/tools/rabbitmq/middlewares/headers_carrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/trace/trace.h"

namespace zeduve::tools::rabbitmq::middlewares {
namespace {

TEST(HeadersCarrier, ReadsTextOnlyAndCarriesTheTrace) {
  Table headers{{"text", std::string("v")}, {"number", int64_t{7}}, {"flag", true}};
  HeadersCarrier carrier(headers);
  EXPECT_EQ(carrier.Get("text"), "v");
  EXPECT_EQ(carrier.Get("number"), "");
  EXPECT_EQ(carrier.Get("flag"), "");
  EXPECT_EQ(carrier.Get("absent"), "");
  // Overwriting replaces the type along with the value, so the former integer becomes readable.
  carrier.Set("number", "now text");
  EXPECT_EQ(carrier.Get("number"), "now text");
  // Three names in key order: the overwrite added no second "number".
  EXPECT_THAT(carrier.Keys(), ::testing::ElementsAre("flag", "number", "text"));

  auto [ctx, span] = base::trace::GetTracer("test").Start(base::Context::Background(), "send");
  Table message;
  HeadersCarrier out(message);
  out.Inject(ctx);
  EXPECT_THAT(out.Get("traceparent"), ::testing::HasSubstr(span->context().trace_id.Hex()));
  // Starts from a background context, so the trace id can only have come from the message headers.
  const base::Context received = HeadersCarrier(message).Extract(base::Context::Background());
  EXPECT_EQ(base::trace::TraceIdFromContext(received), span->context().trace_id);
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq::middlewares
