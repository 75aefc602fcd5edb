/*
 * Checks encoding in both alphabets, decoding of either form, and refusal of malformed text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// RFC 4648's test vectors, and bytes that need the two alphabet-specific digits.
TEST(Base64, EncodesBothAlphabetsAndDecodesEither) {
  struct Case {
    std::string_view data, standard, url;
  };
  // The bytes fb ff split into 62, 63 and 60, which covers both digits that differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string_view("\0\x80\xff", 3), "AID/", "AID_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.standard);
    EXPECT_EQ(Base64Encode(c.data, Base64Alphabet::kUrl), c.url);
    EXPECT_EQ(Base64Decode(c.standard), c.data) << c.standard;
    EXPECT_EQ(Base64Decode(c.url), c.data) << c.url;
  }
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // "Z" and "Zm9vY" end with a lone digit; in "Zg=x" the "=" is not trailing, so it is not
  // stripped.
  for (std::string_view text : {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "Zg=x"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace base
