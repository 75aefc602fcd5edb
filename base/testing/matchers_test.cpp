/*
 * Checks the error matchers from two sides. The first test asks each matcher directly through
 * `judge`, which gathers the outcome, both descriptions and the explanation into a Verdict, and
 * compares that with a table. The second lets real assertions fail and looks for the expected
 * message, which covers the print of the checked value as well. The expected texts include
 * GoogleTest's own wording, such as "is equal to 3", so a change of that wording shows up here
 * too.
 */
#include "base/testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace base::testing {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;

// Used by both tests. The expected messages repeat its text literally, so the two must change
// together.
const Error kRefused = Error::New("dial 127.0.0.1:1: connection refused");

// What a matcher makes of a value: whether it matches, how it describes itself and its
// negation, and what it explains beyond the value's print.
struct Verdict {
  bool matches;
  std::string description;
  std::string negation;
  // Comes from the inner matcher; IsOk leaves it empty.
  std::string explanation;

  // Compares all four members, so an unexpected explanation fails a case just as a wrong outcome
  // does.
  bool operator==(const Verdict&) const = default;
  friend void PrintTo(const Verdict& v, std::ostream* out) {
    *out << (v.matches ? "matches" : "does not match") << "; \"" << v.description << "\"; \""
         << v.negation << "\"; \"" << v.explanation << "\"";
  }
};

// The matchers accept several types, so the given one is first bound to `const Checked&`; outcome,
// explanation and descriptions then all come from that one object.
template <class Checked, class Matcher>
Verdict judge(const Checked& checked, const Matcher& matcher) {
  const auto monomorphic = ::testing::MatcherCast<const Checked&>(matcher);
  ::testing::StringMatchResultListener why;
  const bool matches = monomorphic.MatchAndExplain(checked, &why);
  // The extra `true` asks for the negated description.
  return {matches, ::testing::DescribeMatcher<const Checked&>(monomorphic),
          ::testing::DescribeMatcher<const Checked&>(monomorphic, true), why.str()};
}

TEST(MatchersTest, MatchDescribeAndExplain) {
  const Result<int> three = 3;
  const Result<int> refused = Fail(kRefused);
  const Result<std::vector<int>> list = std::vector<int>{1, 2, 3};
  struct Case {
    std::string name;
    Verdict got;
    Verdict want;
  };
  // Expected members stand in the order matches, description, negation, explanation. Only the
  // SizeIs(2) case has an explanation: the list has 3 elements, and HasValue passes on what SizeIs
  // says about that. For a failed Result, HasValue returns before it reads the value, so nothing
  // is explained.
  const std::vector<Case> cases = {
      {"IsOk, an empty Error", judge(Error(), IsOk()), {true, "is ok", "is an error", ""}},
      {"IsOk, an Error", judge(kRefused, IsOk()), {false, "is ok", "is an error", ""}},
      {"IsOk, a value", judge(three, IsOk()), {true, "is ok", "is an error", ""}},
      {"IsOk, a failed Result", judge(refused, IsOk()), {false, "is ok", "is an error", ""}},
      {"HasValue, the value",
       judge(three, HasValue(3)),
       {true, "has a value that is equal to 3", "is an error, or has a value that isn't equal to 3",
        ""}},
      {"HasValue, another value",
       judge(list, HasValue(SizeIs(2))),
       {false, "has a value that size is equal to 2",
        "is an error, or has a value that size isn't equal to 2", "whose size 3 doesn't match"}},
      {"HasValue, a failed Result",
       judge(refused, HasValue(3)),
       {false, "has a value that is equal to 3",
        "is an error, or has a value that isn't equal to 3", ""}},
      {"ErrorContains, a part of the text",
       judge(kRefused, ErrorContains("refused")),
       {true, "is an error whose text has substring \"refused\"",
        "is ok, or is an error whose text has no substring \"refused\"", ""}},
      {"ErrorContains, a part of a wrapped cause",
       judge(Wrap(kRefused, "open driver"), ErrorContains("connection refused")),
       {true, "is an error whose text has substring \"connection refused\"",
        "is ok, or is an error whose text has no substring \"connection refused\"", ""}},
      {"ErrorContains, another text",
       judge(refused, ErrorContains("timed out")),
       {false, "is an error whose text has substring \"timed out\"",
        "is ok, or is an error whose text has no substring \"timed out\"", ""}},
      {"ErrorContains, an empty Error",
       judge(Error(), ErrorContains("refused")),
       {false, "is an error whose text has substring \"refused\"",
        "is ok, or is an error whose text has no substring \"refused\"", ""}},
      {"ErrorText, the whole text",
       judge(refused, ErrorText("dial 127.0.0.1:1: connection refused")),
       {true, "is an error whose text is equal to \"dial 127.0.0.1:1: connection refused\"",
        "is ok, or is an error whose text isn't equal to \"dial 127.0.0.1:1: connection "
        "refused\"",
        ""}},
      {"ErrorText, an inner matcher",
       judge(kRefused, ErrorText(StartsWith("dial "))),
       {true, "is an error whose text starts with \"dial \"",
        "is ok, or is an error whose text doesn't start with \"dial \"", ""}},
      {"ErrorText, a value",
       judge(three, ErrorText(StartsWith("dial "))),
       {false, "is an error whose text starts with \"dial \"",
        "is ok, or is an error whose text doesn't start with \"dial \"", ""}},
  };
  // The name tells the cases apart, since they all fail on the same line.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A failed assertion shows the error's text, for an Error through its own print and for a Result
// through the matchers' PrintTo.
TEST(MatchersTest, FailedAssertionsShowTheErrorText) {
  const Result<int> refused = Fail(kRefused);
  const Result<int> four = 4;
  struct Case {
    // Held as a function so that the assertion fails only when the loop below calls it.
    std::function<void()> assertion;
    std::string message;
  };
  // The same kRefused prints as its bare text when given as an Error, but with "error: " before it
  // when given as a Result.
  const std::vector<Case> cases = {
      {[&] { EXPECT_THAT(kRefused, IsOk()); },
       "Expected: is ok\n  Actual: dial 127.0.0.1:1: connection refused"},
      {[&] { EXPECT_THAT(refused, IsOk()); },
       "Expected: is ok\n  Actual: error: dial 127.0.0.1:1: connection refused"},
      {[&] { EXPECT_THAT(refused, HasValue(4)); },
       "Expected: has a value that is equal to 4\n"
       "  Actual: error: dial 127.0.0.1:1: connection refused"},
      {[&] { EXPECT_THAT(four, HasValue(3)); },
       "Expected: has a value that is equal to 3\n  Actual: value 4"},
      {[&] { EXPECT_THAT(four, ErrorContains("refused")); },
       "Expected: is an error whose text has substring \"refused\"\n  Actual: value 4"},
      {[&] { EXPECT_THAT(kRefused, ErrorContains("timed out")); },
       "Expected: is an error whose text has substring \"timed out\"\n"
       "  Actual: dial 127.0.0.1:1: connection refused"},
  };
  // Passes when the call produces exactly one non-fatal failure whose message contains the given
  // text; that failure is intercepted and does not count against this test.
  for (const auto& c : cases) EXPECT_NONFATAL_FAILURE(c.assertion(), c.message);
}

}  // namespace
}  // namespace base::testing
