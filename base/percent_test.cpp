/*
 * Runs one table of texts through both decoders, so that each row shows where the strict and the
 * lenient reading agree and where they part.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PercentTest, DecodesEscapesAndTellsMalformedOnes) {
  struct Case {
    std::string text;
    Plus plus;
    // `std::nullopt` marks a text the strict decoder refuses; the lenient one has a result for
    // every row.
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"", Plus::kItself, "", ""},
      {"%2Flocal%2fdb", Plus::kItself, "/local/db", "/local/db"},
      {"a+b%20c", Plus::kItself, "a+b c", "a+b c"},
      {"a+b%20c", Plus::kSpace, "a b c", "a b c"},
      {"%2B", Plus::kSpace, "+", "+"},
      {"%E2%82%AC%00x", Plus::kItself, std::string("\xE2\x82\xAC\0x", 5),
       std::string("\xE2\x82\xAC\0x", 5)},
      // A '%' that starts no escape: refused, or itself when read leniently.
      {"100%", Plus::kItself, std::nullopt, "100%"},
      {"%4", Plus::kItself, std::nullopt, "%4"},
      {"%zz%41", Plus::kItself, std::nullopt, "%zzA"},
      {"%%41", Plus::kSpace, std::nullopt, "%A"},
      {"%4+", Plus::kSpace, std::nullopt, "%4 "},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing row, as the rows share these two expectations.
    EXPECT_EQ(PercentDecode(c.text, c.plus), c.strict) << c.text;
    EXPECT_EQ(PercentDecodeLenient(c.text, c.plus), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace base
