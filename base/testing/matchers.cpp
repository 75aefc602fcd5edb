/*
 * Writes the phrases GoogleTest prints as a matcher's expectation, with the inner matcher
 * finishing those about an error's text.
 */
#include "base/testing/matchers.h"

namespace base::testing::detail {

void IsOkMatcher::DescribeTo(std::ostream* out) const { *out << "is ok"; }

void IsOkMatcher::DescribeNegationTo(std::ostream* out) const { *out << "is an error"; }

void ErrorTextMatcher::DescribeTo(std::ostream* out) const {
  *out << "is an error whose text ";
  text_.DescribeTo(out);
}

// A success does not match either, so the negation names both cases.
void ErrorTextMatcher::DescribeNegationTo(std::ostream* out) const {
  *out << "is ok, or is an error whose text ";
  text_.DescribeNegationTo(out);
}

}  // namespace base::testing::detail
