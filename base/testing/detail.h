// The matchers behind base/testing/matchers.h; use those.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base::testing::detail {

// The error a checked value carries; an empty one for success.
inline Error ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const tl::expected<T, Error>& result) {
  return result ? Error() : result.error();
}

class IsOkMatcher {
 public:
  using is_gtest_matcher = void;

  // The checked value's print already shows the error's text, so there is nothing to explain.
  template <class Checked>
  bool MatchAndExplain(const Checked& checked, std::ostream* /*why*/) const {
    return !ErrorOf(checked);
  }
  void DescribeTo(std::ostream* out) const;
  void DescribeNegationTo(std::ostream* out) const;
};

class ErrorTextMatcher {
 public:
  using is_gtest_matcher = void;

  explicit ErrorTextMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}

  template <class Checked>
  bool MatchAndExplain(const Checked& checked, std::ostream* why) const {
    const Error err = ErrorOf(checked);
    if (!err) return false;
    ::testing::StringMatchResultListener text_why;
    const bool matched = text_.MatchAndExplain(err.Text(), &text_why);
    if (why != nullptr) *why << text_why.str();
    return matched;
  }
  void DescribeTo(std::ostream* out) const;
  void DescribeNegationTo(std::ostream* out) const;

 private:
  ::testing::Matcher<const std::string&> text_;
};

// Turned into a monomorphic matcher once the Result's value type is known, which the value
// matcher's description needs.
template <class ValueMatcher>
class HasValueMatcher {
 public:
  explicit HasValueMatcher(ValueMatcher value) : value_(std::move(value)) {}

  template <class Checked>
  operator ::testing::Matcher<Checked>() const {  // NOLINT(google-explicit-constructor)
    return ::testing::Matcher<Checked>(new Impl<Checked>(value_));
  }

 private:
  template <class Checked>
  class Impl final : public ::testing::MatcherInterface<Checked> {
   public:
    using Value = typename std::decay_t<Checked>::value_type;

    explicit Impl(const ValueMatcher& value)
        : value_(::testing::SafeMatcherCast<const Value&>(value)) {}

    bool MatchAndExplain(Checked checked, ::testing::MatchResultListener* why) const override {
      if (!checked) return false;
      ::testing::StringMatchResultListener value_why;
      const bool matched = value_.MatchAndExplain(*checked, &value_why);
      *why << value_why.str();
      return matched;
    }
    void DescribeTo(std::ostream* out) const override {
      *out << "has a value that ";
      value_.DescribeTo(out);
    }
    void DescribeNegationTo(std::ostream* out) const override {
      *out << "is an error, or has a value that ";
      value_.DescribeNegationTo(out);
    }

   private:
    const ::testing::Matcher<const Value&> value_;
  };

  ValueMatcher value_;
};

}  // namespace base::testing::detail
