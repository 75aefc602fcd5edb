// Decimal and UUID texts of the client against references that share none of its code: Boost's
// decimal floating point and UUID parser, and the wire encodings that YDB's own SDKs produce.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <random>

#include "base/testing/matchers.h"
#include "ydb/detail.h"
#include "ydb/value.h"

namespace ydb {
namespace {

namespace mp = boost::multiprecision;
using Exact = mp::number<mp::cpp_dec_float<60>>;
using base::testing::IsOk;

// The exact text of unscaled / 10^scale with `scale` fraction digits, by decimal floating point.
std::string referenceText(__int128 unscaled, uint32_t scale) {
  return Exact(fmt::format("{}e-{}", mp::cpp_int(unscaled).str(), scale))
      .str(scale, std::ios::fixed);
}

// Unscaled values of every size up to `precision` digits, both signs, deterministic.
std::vector<__int128> sampleUnscaled(uint32_t precision) {
  std::mt19937_64 random(precision);
  unsigned __int128 limit = 1;
  for (uint32_t i = 0; i < precision; ++i) limit *= 10;
  std::vector<__int128> values{0, 1, -1, static_cast<__int128>(limit - 1),
                               -static_cast<__int128>(limit - 1)};
  for (int i = 0; i < 2000; ++i) {
    unsigned __int128 bits = (static_cast<unsigned __int128>(random()) << 64) | random();
    // Shorter values too: cut to a random number of digits.
    unsigned __int128 cut = 1;
    for (uint64_t digits = random() % precision + 1; digits > 0; --digits) cut *= 10;
    auto v = static_cast<__int128>(bits % cut);
    values.push_back(i % 2 ? -v : v);
  }
  return values;
}

TEST(DecimalText, AgreesWithDecimalFloatingPoint) {
  for (auto [precision, scale] :
       {std::pair{22u, 9u}, {35u, 10u}, {35u, 0u}, {10u, 10u}, {1u, 0u}}) {
    for (__int128 unscaled : sampleUnscaled(precision)) {
      const std::string expected = referenceText(unscaled, scale);
      const Decimal d{unscaled, precision, scale};
      ASSERT_EQ(d.ToString(), expected) << precision << "," << scale;
      auto parsed = Decimal::Parse(expected, precision, scale);
      ASSERT_THAT(parsed, IsOk()) << expected;
      ASSERT_EQ(parsed->unscaled, unscaled) << expected;
    }
  }
}

// Encodings as YDB's SDKs write them, and the special values beyond the largest decimal.
TEST(DecimalText, KnownWireValues) {
  auto type_of = [](Type t) { return std::make_shared<const Type>(std::move(t)); };
  struct Case {
    uint64_t low, high;
    uint32_t precision, scale;
    std::string text;
  } cases[] = {
      {0x59682f00, 0, 22, 9, "1.500000000"},
      {0xffffffffa697d100, ~0ULL, 22, 9, "-1.500000000"},
      {1, 0, 22, 9, "0.000000001"},
      {~0ULL, ~0ULL, 22, 9, "-0.000000001"},
      {123456, 0, 35, 0, "123456"},
      // 10^35 is infinity and 10^35 + 1 NaN, with either sign; anything beyond is NaN too.
      {0x2b878fe800000000, 0x13426172c74d82, 22, 9, "inf"},
      {0xd478701800000000, 0xffecbd9e8d38b27d, 22, 9, "-inf"},
      {0x2b878fe800000001, 0x13426172c74d82, 22, 9, "nan"},
      {0xd4787017ffffffff, 0xffecbd9e8d38b27d, 22, 9, "nan"},
      {0x2b878fe800000002, 0x13426172c74d82, 22, 9, "nan"},
      {~0ULL, 0x7fffffffffffffff, 22, 9, "nan"},
      {0, 0x8000000000000000, 22, 9, "nan"},
  };
  for (const auto& c : cases) {
    Ydb::Value wire;
    wire.set_low_128(c.low);
    wire.set_high_128(c.high);
    const Value v = detail::ValueFromProto(type_of(Type::Decimal(c.precision, c.scale)), wire);
    EXPECT_EQ(v.GetDecimal().ToString(), c.text);
  }
}

TEST(UuidText, AgreesWithBoostUuid) {
  const boost::uuids::string_generator reference;
  std::mt19937_64 random(7);
  std::vector<std::string> texts{
      "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "00112233-4455-6677-8899-aabbccddeeff", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"};
  for (int i = 0; i < 200; ++i) {
    texts.push_back(fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", random() >> 32,
                                random() >> 48, random() >> 48, random() >> 48, random() >> 16));
  }
  for (const auto& text : texts) {
    const boost::uuids::uuid expected = reference(text);
    auto parsed = Uuid::Parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), parsed->bytes.begin())) << text;
    EXPECT_EQ(parsed->ToString(), text);
  }
}

// The wire halves of the protocol notes' vector, and of RFC 4122's DNS name-space UUID by the
// SDKs' rule: the canonical bytes in "bytes_le" order, read as two little-endian words.
TEST(UuidText, KnownWireValues) {
  auto type = std::make_shared<const Type>(Type::Primitive(PrimitiveId::kUuid));
  struct Case {
    uint64_t low, high;
    std::string text;
  } cases[] = {
      {0x6677445500112233, 0xffeeddccbbaa9988, "00112233-4455-6677-8899-aabbccddeeff"},
      {0x11d19dad6ba7b810, 0xc830d44fc000b480, "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {0, 0, "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    Ydb::Value wire;
    wire.set_low_128(c.low);
    wire.set_high_128(c.high);
    EXPECT_EQ(detail::ValueFromProto(type, wire).GetUuid().ToString(), c.text);
  }
}

}  // namespace
}  // namespace ydb
