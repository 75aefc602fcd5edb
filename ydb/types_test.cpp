/*
 * Checks the names of YDB types and the parsing, printing and wire decoding of YDB values against
 * fixed inputs with known results. The decoding tests fill a Ydb::Value message, turn it into a
 * Value with detail::ValueFromProto and a matching Type, and look at the outcome through
 * accessors, ToString and Scan. The reuse test runs detail::ReadValue on one Value again and again
 * and compares it with a fresh decoding at each step. Scan returns an error that is true on
 * failure, so EXPECT_FALSE(Scan(...)) means that the read succeeded.
 */
#include "ydb/types.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "base/testing/matchers.h"
#include "ydb/detail.h"
#include "ydb/value.h"

namespace ydb {
namespace {

using P = PrimitiveId;
using base::testing::IsOk;

// The catalog, shared with ydb-lite, against the wire API's own enum: every id it has, with the
// same number, and each name its enum name without underscores ("TZ_DATE" for "TzDate").
TEST(Primitives, MatchTheWireApi) {
  const auto* wire = Ydb::Type::PrimitiveTypeId_descriptor();
  std::set<int> ours;
  for (const auto& primitive : kPrimitives) {
    const int number = static_cast<int>(primitive.id);
    ours.insert(number);
    const auto* value = wire->FindValueByNumber(number);
    // Must stop the test rather than just record a failure, because value is dereferenced right
    // below.
    ASSERT_NE(value, nullptr) << primitive.name;
    std::string wire_name = value->name();
    std::erase(wire_name, '_');
    std::string name(primitive.name);
    // toupper is undefined for a negative char, hence the trip through unsigned char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(name, wire_name);
    EXPECT_EQ(PrimitiveName(primitive.id), primitive.name);
  }
  // The loop above proves that our ids exist on the wire; this one proves the reverse, so an id
  // added to the wire enum fails here until kPrimitives has it. The unspecified entry is skipped
  // because it names no type.
  for (int i = 0; i < wire->value_count(); ++i) {
    const int number = wire->value(i)->number();
    if (number != Ydb::Type::PRIMITIVE_TYPE_ID_UNSPECIFIED) {
      EXPECT_TRUE(ours.contains(number)) << wire->value(i)->name();
    }
  }
}

// Some forms are not a plain nesting of names: a Dict with a Void payload reads as Set, a Variant
// drops the Struct or Tuple around its members, and Tagged puts the type before the tag.
TEST(TypeText, MatchesYqlForms) {
  const Type i32 = Type::Primitive(P::kInt32);
  const Type utf8 = Type::Primitive(P::kUtf8);
  struct Case {
    Type type;
    std::string text;
  } cases[] = {
      {i32, "Int32"},
      {Type::Optional(i32), "Optional<Int32>"},
      {Type::Decimal(22, 9), "Decimal(22,9)"},
      {Type::Optional(Type::Decimal(35, 10)), "Optional<Decimal(35,10)>"},
      {Type::Primitive(P::kDate32), "Date32"},
      {Type::Primitive(P::kDatetime64), "Datetime64"},
      {Type::Primitive(P::kTimestamp64), "Timestamp64"},
      {Type::Primitive(P::kInterval64), "Interval64"},
      {Type::Primitive(P::kTzTimestamp), "TzTimestamp"},
      {Type::Primitive(P::kJsonDocument), "JsonDocument"},
      {Type::Primitive(P::kDyNumber), "DyNumber"},
      {Type::Primitive(P::kString), "String"},
      {Type::List(utf8), "List<Utf8>"},
      {Type::Tuple({i32, utf8}), "Tuple<Int32,Utf8>"},
      {Type::Struct({"a", "b"}, {i32, utf8}), "Struct<'a':Int32,'b':Utf8>"},
      {Type::Dict(utf8, Type::Primitive(P::kInt64)), "Dict<Utf8,Int64>"},
      {Type::Dict(i32, Type::Void()), "Set<Int32>"},
      {Type::Variant(Type::Struct({"a", "b"}, {i32, utf8})), "Variant<'a':Int32,'b':Utf8>"},
      {Type::Variant(Type::Tuple({i32, utf8})), "Variant<Int32,Utf8>"},
      {Type::Tagged("id", i32), "Tagged<Int32,'id'>"},
      {Type::Void(), "Void"},
      {Type::Null(), "Null"},
      {Type::EmptyList(), "EmptyList"},
      {Type::EmptyDict(), "EmptyDict"},
      {Type::Optional(Type::Optional(i32)), "Optional<Optional<Int32>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.Text(), c.text);
}

TEST(DecimalValue, TextParseAndDouble) {
  // Decimal(35,10) extremes: 25 integer digits and 10 fractional digits, all nines.
  const std::string max = "9999999999999999999999999.9999999999";
  // These 35 nines make an unscaled value of 10^35 - 1, one below the 10^35 that ToString prints
  // as "inf".
  auto d = Decimal::Parse(max, 35, 10);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->ToString(), max);
  auto neg = Decimal::Parse("-" + max, 35, 10);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->unscaled, -d->unscaled);
  EXPECT_EQ(neg->ToString(), "-" + max);
  // The digits 15 with one fractional digit are scaled by 10^(9-1), giving 1500000000.
  EXPECT_EQ(Decimal::Parse("1.5", 22, 9)->unscaled, 1500000000);
  // The unscaled value is -1, so ToString has to pad with zeros up to the point and keep the sign
  // in front.
  EXPECT_EQ(Decimal::Parse("-0.000000001", 22, 9)->ToString(), "-0.000000001");
  EXPECT_EQ(Decimal::Parse("12", 22, 9)->ToString(), "12.000000000");
  // Three ways to fail: ten fractional digits for a scale of 9, fifteen integer digits where 22 -
  // 9 = 13 fit, and a character that is no digit.
  EXPECT_FALSE(Decimal::Parse("1.0000000001", 22, 9));
  EXPECT_FALSE(Decimal::Parse(std::string("1").append(14, '0'), 22, 9));
  EXPECT_FALSE(Decimal::Parse("1x", 22, 9));
  // 0.1 + 0.2 style: the exact quotient rounds to the nearest double.
  EXPECT_EQ(Decimal::Parse("0.3", 22, 9)->ToDouble(), 0.3);
  EXPECT_EQ(Decimal::Parse("-123.456", 22, 9)->ToDouble(), -123.456);
}

TEST(UuidValue, ParseAndFormat) {
  // Upper-case digits are accepted on input, while the default output is lower case.
  auto u = Uuid::Parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bytes[0], 0x00);
  EXPECT_EQ(u->bytes[15], 0xff);
  EXPECT_EQ(u->ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u->ToString(true), "00112233-4455-6677-8899-AABBCCDDEEFF");
  // Too few digits, then the right length with a last character that is not hexadecimal.
  EXPECT_FALSE(Uuid::Parse("0011"));
  EXPECT_FALSE(Uuid::Parse("00112233-4455-6677-8899-aabbccddeefg"));
  EXPECT_TRUE(Uuid{}.IsZero());
}

TEST(CivilTime, FormatsBeforeAndAfterEpoch) {
  // Day 0 is the epoch, and negative counts go back from it.
  EXPECT_EQ(FormatDays(0), "1970-01-01");
  EXPECT_EQ(FormatDays(19724), "2024-01-02");
  EXPECT_EQ(FormatDays(-1), "1969-12-31");
  EXPECT_EQ(FormatDays(-719162), "0001-01-01");
  // Wide dates before year 1 and after 9999, in ISO 8601's expanded years.
  EXPECT_EQ(FormatDays(-719528), "0000-01-01");
  // Year 0 exists and is followed downwards by -0001, so one day before 0000-01-01 is the last day
  // of year -1.
  EXPECT_EQ(FormatDays(-719529), "-0001-12-31");
  EXPECT_EQ(FormatDays(-53375809), "-144168-01-01");
  EXPECT_EQ(FormatDays(2932897), "+10000-01-01");
  // One microsecond before year 0: the day must round down, not towards zero, for the time of day
  // to come out as 23:59:59.999999.
  EXPECT_EQ(FormatMicros(-62167219200000000 - 1), "-0001-12-31T23:59:59.999999Z");
  EXPECT_EQ(FormatMicros(1704164645123456), "2024-01-02T03:04:05.123456Z");
  EXPECT_EQ(FormatMicros(-1), "1969-12-31T23:59:59.999999Z");
  // Whole seconds print without a fraction.
  EXPECT_EQ(FormatMicros(1704164645000000), "2024-01-02T03:04:05Z");
}

// Wire encodings from the protocol notes' test vectors.
TEST(ValueFromWire, DecodesScalarsAndContainers) {
  // Decoding takes the type as a shared pointer to const, which the resulting Value keeps.
  auto type_of = [](Type t) { return std::make_shared<const Type>(std::move(t)); };
  Ydb::Value uuid;
  // The low word holds the first three text groups as integers: 00112233 in its lower half, then
  // 4455, then 6677 at the top. The high word holds the last eight bytes in reverse, with 88
  // lowest.
  uuid.set_low_128(0x6677445500112233ULL);
  uuid.set_high_128(0xffeeddccbbaa9988ULL);
  EXPECT_EQ(detail::ValueFromProto(type_of(Type::Primitive(P::kUuid)), uuid).GetUuid().ToString(),
            "00112233-4455-6677-8899-aabbccddeeff");

  Ydb::Value dec;
  // Two's complement over 128 bits: the low word is -1500000000 and the high word is its sign
  // extension. With scale 9 that is -1.5.
  dec.set_low_128(0xffffffffa697d100ULL);
  dec.set_high_128(0xffffffffffffffffULL);
  Value d = detail::ValueFromProto(type_of(Type::Optional(Type::Decimal(22, 9))), dec);
  EXPECT_FALSE(d.IsNull());
  EXPECT_EQ(d.GetDecimal().ToString(), "-1.500000000");
  // The type is Optional<Decimal(22,9)>, so the precision has to come from the type inside the
  // Optional.
  EXPECT_EQ(d.GetDecimal().precision, 22u);

  Ydb::Value null;
  null.set_null_flag_value(google::protobuf::NULL_VALUE);
  Value n = detail::ValueFromProto(type_of(Type::Optional(Type::Primitive(P::kInt32))), null);
  EXPECT_TRUE(n.IsNull());
  // Starts out filled to show that scanning NULL empties the optional; the plain int32_t below has
  // no way to hold NULL and gets an error.
  std::optional<int32_t> maybe = 5;
  EXPECT_FALSE(Scan(n, &maybe));
  EXPECT_FALSE(maybe);
  int32_t plain = 0;
  EXPECT_TRUE(Scan(n, &plain));

  Ydb::Value ts;
  ts.set_uint64_value(1704164645123456ULL);
  Value t = detail::ValueFromProto(type_of(Type::Primitive(P::kTimestamp)), ts);
  EXPECT_EQ(t.ToString(), "2024-01-02T03:04:05.123456Z");
  TimePoint tp;
  ASSERT_FALSE(Scan(t, &tp));
  EXPECT_EQ(tp.time_since_epoch().count(), 1704164645123456);

  Ydb::Value date32;
  // Date32 counts days with a sign, so -1 is the day before the epoch.
  date32.set_int32_value(-1);
  EXPECT_EQ(detail::ValueFromProto(type_of(Type::Primitive(P::kDate32)), date32).ToString(),
            "1969-12-31");

  Ydb::Value list;
  list.add_items()->set_int32_value(1);
  list.add_items()->set_int32_value(-2);
  Value l = detail::ValueFromProto(type_of(Type::List(Type::Primitive(P::kInt32))), list);
  EXPECT_EQ(l.ToString(), "[1,-2]");

  Ydb::Value st;
  st.add_items()->set_int32_value(7);
  st.add_items()->set_text_value("x");
  Value s = detail::ValueFromProto(
      type_of(Type::Struct({"a", "b"}, {Type::Primitive(P::kInt32), Type::Primitive(P::kUtf8)})),
      st);
  // Text inside a container prints without quotes; only the member names are quoted.
  EXPECT_EQ(s.ToString(), "{'a':7,'b':x}");

  // Optional<Optional<Int32>>: outer present, inner NULL.
  Ydb::Value nested;
  // One level of nested_value stands for the present outer Optional, and the null flag inside it
  // belongs to the inner one.
  nested.mutable_nested_value()->set_null_flag_value(google::protobuf::NULL_VALUE);
  Value nn = detail::ValueFromProto(
      type_of(Type::Optional(Type::Optional(Type::Primitive(P::kInt32)))), nested);
  EXPECT_FALSE(nn.IsNull());
  // Stops the test if the item is missing, as the next line indexes it.
  ASSERT_EQ(nn.Items().size(), 1u);
  EXPECT_TRUE(nn.Items()[0].IsNull());
}

// Rows are decoded into the values of the row before: whatever a value held, it ends up as the
// fresh decoding of the next wire value would be.
TEST(ValueFromWire, ReadingIntoAUsedValueEqualsAFreshDecoding) {
  auto type_of = [](Type t) { return std::make_shared<const Type>(std::move(t)); };
  const auto int32 = type_of(Type::Primitive(P::kInt32));
  const auto maybe_utf8 = type_of(Type::Optional(Type::Primitive(P::kUtf8)));
  const auto maybe_maybe = type_of(Type::Optional(Type::Optional(Type::Primitive(P::kInt32))));
  const auto list = type_of(Type::List(Type::Primitive(P::kInt32)));
  const auto decimal = type_of(Type::Optional(Type::Decimal(22, 9)));
  auto wire = [](auto set) {
    Ydb::Value v;
    set(v);
    return v;
  };
  const auto null =
      wire([](Ydb::Value& v) { v.set_null_flag_value(google::protobuf::NULL_VALUE); });
  // The order matters, since each step starts from what the one before left in the reused value:
  // long text before short, text before NULL, NULL before empty text, a nested item before NULL, a
  // list before a decimal.
  const struct {
    std::shared_ptr<const Type> type;
    Ydb::Value value;
  } sequence[] = {
      {int32, wire([](Ydb::Value& v) { v.set_int32_value(-7); })},
      {int32, wire([](Ydb::Value& v) { v.set_int32_value(8); })},
      {maybe_utf8, wire([](Ydb::Value& v) { v.set_text_value("a text longer than the SSO"); })},
      {maybe_utf8, wire([](Ydb::Value& v) { v.set_text_value("short"); })},
      {maybe_utf8, null},
      {maybe_utf8, wire([](Ydb::Value& v) { v.set_text_value(""); })},
      {maybe_maybe, wire([](Ydb::Value& v) { *v.mutable_nested_value() = Ydb::Value(); })},
      {maybe_maybe, null},
      {list, wire([](Ydb::Value& v) { v.add_items()->set_int32_value(1); })},
      {decimal, wire([](Ydb::Value& v) {
         v.set_low_128(1500000000);
         v.set_high_128(0);
       })},
      {int32, null},  // not nullable: the wire's NULL reads as no value, not as NULL
      {decimal, null},
  };
  // Lives outside the loop so that its old payload, type and null flag carry over into the next
  // read.
  Value reused;
  for (const auto& step : sequence) {
    const Value fresh = detail::ValueFromProto(step.type, step.value);
    detail::ReadValue(step.type, step.value, reused);
    const std::string what = step.type->Text() + " " + step.value.ShortDebugString();
    // Compares pointers, so the reused value must hold this very type object and not just an equal
    // one.
    EXPECT_EQ(reused.type_ptr(), step.type) << what;
    EXPECT_EQ(reused.IsNull(), fresh.IsNull()) << what;
    // Accessors give a default when the payload holds another alternative, so equal texts alone
    // could hide a leftover one.
    EXPECT_EQ(reused.payload().index(), fresh.payload().index()) << what;
    EXPECT_EQ(reused.ToString(), fresh.ToString()) << what;
    EXPECT_EQ(reused.VariantIndex(), fresh.VariantIndex()) << what;
  }
}

TEST(ScanValue, ChecksTypesAndRanges) {
  auto v = Value(std::make_shared<const Type>(Type::Primitive(P::kInt64)), int64_t{300});
  int8_t small = 0;
  // 300 is above the int8 limit of 127, although the type itself is an accepted integer.
  EXPECT_TRUE(Scan(v, &small));
  int64_t big = 0;
  EXPECT_FALSE(Scan(v, &big));
  EXPECT_EQ(big, 300);
  std::string text;
  // Integers are not turned into text on the way to a string.
  EXPECT_TRUE(Scan(v, &text));
  uint32_t u = 0;
  // Sign and width of the destination may differ from the source as long as the number fits: 300
  // does, and the -1 below does not.
  EXPECT_FALSE(Scan(v, &u));
  auto negative = Value(std::make_shared<const Type>(Type::Primitive(P::kInt32)), int64_t{-1});
  EXPECT_TRUE(Scan(negative, &u));
}

}  // namespace
}  // namespace ydb
