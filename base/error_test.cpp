/*
 * Exercises error chains from construction to lookup: context texts, sentinels matched by node,
 * typed payloads found through wrapping, and results that carry either a value or an error. A
 * small payload type with a code stands in for a caller's own error type.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct StatusPayload {
  int code;
  std::string Text() const { return "status " + std::to_string(code); }
};

TEST(ErrorTest, WrapBuildsContextColonCauseText) {
  Error cause = Error::New("file not found");
  Error err = Wrap(Wrap(cause, "storage GetFile failed"), "use case Load failed");
  EXPECT_EQ(err.Text(), "use case Load failed: storage GetFile failed: file not found");
  EXPECT_FALSE(Wrap(Error(), "ignored")) << "wrapping success stays success";
  EXPECT_EQ(Innermost(err).Text(), "file not found");
}

TEST(ErrorTest, IsFindsSentinelByIdentityOnly) {
  static const Error kSentinel = Error::New("service not registered");
  // Equal text still makes a separate node, so this one must not match the sentinel.
  Error same_text = Error::New("service not registered");
  Error wrapped = Wrap(kSentinel, "heartbeat failed");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_FALSE(Is(Error(), kSentinel));
}

TEST(ErrorTest, AsFindsTypedPayloadAnywhereInChain) {
  static const Error kRoot = Error::New("root");
  // The payload sits between two contexts and a root, so lookups must pass through it in both
  // directions of the chain: As from outside, Is to the root behind.
  Error typed = Error::Typed(StatusPayload{503}, kRoot);
  Error err = Wrap(Wrap(typed, "inner"), "outer");
  ASSERT_NE(As<StatusPayload>(err), nullptr);
  EXPECT_EQ(As<StatusPayload>(err)->code, 503);
  EXPECT_TRUE(Is(err, kRoot)) << "the payload's cause stays reachable";
  EXPECT_EQ(err.Text(), "outer: inner: status 503") << "the payload decides its own text";
  EXPECT_EQ(As<StatusPayload>(Error::New("plain")), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Error::New("bad"));
    return 7;
  };
  EXPECT_EQ(*parse(true), 7);
  EXPECT_EQ(parse(false).error().Text(), "bad");
  // Formatting goes through the fmt formatter specialisation, which prints the whole chain.
  EXPECT_EQ(fmt::format("{}", Wrap(Error::New("b"), "a")), "a: b");
}

}  // namespace
}  // namespace base
