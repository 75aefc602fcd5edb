// GoogleTest matchers for error values (base/error.h), so that an assertion on a call that can
// fail says what it checks, and its failure shows the error's text:
//
//   ASSERT_THAT(server.Start(), IsOk());
//   ASSERT_THAT(ParseRows(text), HasValue(SizeIs(3)));
//   EXPECT_THAT(Dial(address), ErrorContains("connection refused"));
//   EXPECT_THAT(Load(path), ErrorText(StartsWith("open ")));
//
// Each takes a `base::Error` or a `base::Result<T>` (HasValue a `Result` only). A failed
// assertion prints the value it was given: an `Error` as its text, a `Result` as "value ..." or
// "error: ..." (the PrintTo below), so that the error's text stands in the message.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/testing/detail.h"

namespace base {

// How GoogleTest prints a Result. GoogleTest finds it by argument-dependent lookup, so it lives in
// the namespace of `Result` rather than in base::testing.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  if (result) {
    *out << "value " << ::testing::PrintToString(*result);
  } else {
    *out << "error: " << result.error().Text();
  }
}

namespace testing {

// An empty Error, or a Result that holds a value.
inline detail::IsOkMatcher IsOk() { return {}; }

// A Result whose value matches `value` (a matcher, or a value to compare with).
template <class ValueMatcher>
detail::HasValueMatcher<std::decay_t<ValueMatcher>> HasValue(ValueMatcher&& value) {
  return detail::HasValueMatcher<std::decay_t<ValueMatcher>>(std::forward<ValueMatcher>(value));
}

// An error (an Error or a failed Result) whose whole text matches `text` (a matcher of
// std::string, or a text to compare with).
template <class TextMatcher>
detail::ErrorTextMatcher ErrorText(TextMatcher&& text) {
  return detail::ErrorTextMatcher(
      ::testing::MatcherCast<const std::string&>(std::forward<TextMatcher>(text)));
}

// An error whose text contains `part`.
inline detail::ErrorTextMatcher ErrorContains(const std::string& part) {
  return ErrorText(::testing::HasSubstr(part));
}

}  // namespace testing
}  // namespace base
