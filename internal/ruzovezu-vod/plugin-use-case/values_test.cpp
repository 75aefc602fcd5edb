// How values are written by the load, the preview and the aggregate rows, type by type, NULL
// included. The process runs in a zone with daylight saving time, so that local times show.
#include "internal/ruzovezu-vod/plugin-use-case/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

using ydb::PrimitiveId;
using ydb::Type;

// Before any local time is looked up.
const bool kNewYork = setenv("TZ", "America/New_York", 1) == 0;

// Pairs a type with a raw payload. The tests pass int64_t for signed integers, intervals and the
// wide time types, uint64_t for unsigned integers and the narrow time types, double for Float as
// well as Double, and std::string for texts.
ydb::Value value(Type type, ydb::Value::Payload payload) {
  return ydb::Value(std::make_shared<const Type>(std::move(type)), std::move(payload));
}
ydb::Value primitive(PrimitiveId id, ydb::Value::Payload payload) {
  return value(Type::Primitive(id), std::move(payload));
}
// NULL of a nullable column of `type`.
ydb::Value null(Type type) {
  // Wraps the type in Optional itself, so callers pass the bare column type.
  return ydb::Value(std::make_shared<const Type>(Type::Optional(std::move(type))), std::monostate{},
                    true);
}
// Packs the sixteen parsed bytes into one 128-bit payload, the first byte ending up in the highest
// eight bits. The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
ydb::Value uuid(std::string_view text) {
  const ydb::Uuid parsed = *ydb::Uuid::Parse(text);
  __int128 bits = 0;
  for (uint8_t byte : parsed.bytes) bits = bits << 8 | byte;
  return primitive(PrimitiveId::kUuid, bits);
}
// The number is `unscaled` divided by ten to the power of `scale`: -1234500 with scale 4 is
// -123.45.
ydb::Value decimal(__int128 unscaled, uint32_t precision, uint32_t scale) {
  return value(Type::Decimal(precision, scale), unscaled);
}
// YDB's infinity of decimals: 10^35 unscaled; 10^35 + 1 is NaN.
constexpr __int128 kDecimalInf = [] {
  // Multiplied up in a loop because 10^35 does not fit a 64-bit integer literal.
  __int128 v = 1;
  for (int i = 0; i < 35; ++i) v *= 10;
  return v;
}();

// The value as a column of `type` writes it: by the load's kinds, or the row preview's.
std::string written(ValueKind (*kind_of)(std::string_view), std::string_view type,
                    const ydb::Value& v) {
  // Goes through the same kind lookup and writer as real columns. `type` picks the kind and `v`
  // carries its own type; nothing here checks that they agree, so each case must name both alike.
  // A failure becomes text, which lets errors be compared like any other result.
  types::json::Writer w;
  base::Error err = WriteValue(w, kind_of(type), v);
  return err ? "error: " + err.Text() : w.str();
}
std::string loadJson(std::string_view type, const ydb::Value& v) {
  return written(LoadKindOf, type, v);
}
std::string pageJson(std::string_view type, const ydb::Value& v) {
  return written(PageKindOf, type, v);
}

// Writes a client value without choosing a kind, for tests that call ClientValue directly.
std::string json(const types::Value& v) {
  types::json::Writer w;
  JsonWrite(w, v);
  return w.str();
}

TEST(ValuesTest, TypeTextsAreUnwrapped) {
  // The variable is set during static initialisation, before a test can make LocalTime capture the
  // zone. If that failed, the New York offsets expected in the other tests would depend on the
  // machine, so it is checked first.
  ASSERT_TRUE(kNewYork);
  // Covers the edges of the stripping: one layer removed from a nested Optional, Decimal cut to
  // its name after unwrapping, other containers untouched, and an unclosed "Optional<" returned
  // whole.
  struct Case {
    std::string text;
    std::string unwrapped;
  } cases[] = {
      {"Optional<Int32>", "Int32"},
      {"Int32", "Int32"},
      {"Decimal(35,10)", "Decimal"},
      {"Optional<Decimal(22,9)>", "Decimal"},
      {"Optional<Optional<Utf8>>", "Optional<Utf8>"},
      {"List<Int32>", "List<Int32>"},
      {"Optional<", "Optional<"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnwrapTypeText(c.text), c.unwrapped) << c.text;
}

TEST(ValuesTest, LoadWritesEveryKindAndTheZeroValueForNull) {
  // One row checks two things: the JSON of a value, and the JSON of NULL in a column of the same
  // type.
  struct Case {
    std::string type;
    ydb::Value value;
    std::string json;
    std::string null_json;
  };
  // Day 19905 is 2024-07-01T00:00Z, which is 20:00 the evening before at -04:00. The Timestamp64
  // row lies one microsecond after the start of year 1, when New York ran on local mean time,
  // 4:56:02 behind UTC: hence 19:03:58, with the offset's seconds dropped in the text. 2^100 with
  // scale 10 is about 126765060022822940150; doubles of that size are 16384 apart, so the nearest
  // one ends in 944768.
  const Case cases[] = {
      {"Int8", primitive(PrimitiveId::kInt8, int64_t{-8}), "-8", "0"},
      {"Int64", primitive(PrimitiveId::kInt64, std::numeric_limits<int64_t>::min()),
       "-9223372036854775808", "0"},
      {"Uint64", primitive(PrimitiveId::kUint64, std::numeric_limits<uint64_t>::max()),
       "18446744073709551615", "0"},
      {"Float", primitive(PrimitiveId::kFloat, double{1.5f}), "1.5", "0"},
      {"Double", primitive(PrimitiveId::kDouble, 0.1), "0.1", "0"},
      {"Double", primitive(PrimitiveId::kDouble, std::nan("")), "null", "0"},
      {"Bool", primitive(PrimitiveId::kBool, true), "true", "false"},
      {"Utf8", primitive(PrimitiveId::kUtf8, std::string("a\"b\n")), R"("a\"b\n")", R"("")"},
      {"String", primitive(PrimitiveId::kString, std::string("raw")), R"("raw")", R"("")"},
      {"Json", primitive(PrimitiveId::kJson, std::string(R"({"a":1})")), R"("{\"a\":1}")", R"("")"},
      {"DyNumber", primitive(PrimitiveId::kDyNumber, std::string(".12e3")), R"(".12e3")", R"("")"},
      {"TzDate", primitive(PrimitiveId::kTzDate, std::string("2020-09-22,Europe/Moscow")),
       R"("2020-09-22,Europe/Moscow")", R"("")"},
      {"Uuid", uuid("0011AABB-4455-6677-8899-AABBCCDDEEFF"),
       R"("0011aabb-4455-6677-8899-aabbccddeeff")", R"("00000000-0000-0000-0000-000000000000")"},
      {"Interval", primitive(PrimitiveId::kInterval, int64_t{-1500000}), "-1500000", "0"},
      {"Interval64", primitive(PrimitiveId::kInterval64, int64_t{86400000000LL * 50000}),
       "4320000000000000", "0"},
      {"Decimal", decimal(-1234500, 22, 4), "-123.45", "null"},
      {"Decimal", decimal(__int128{1} << 100, 35, 10), "126765060022822944768", "null"},
      {"Decimal", decimal(-kDecimalInf, 22, 9), "null", "null"},
      {"Decimal", decimal(kDecimalInf + 7, 22, 9), "null", "null"},
      // Local time of the process: New York, with and without daylight saving time.
      {"Date", primitive(PrimitiveId::kDate, uint64_t{19905}), R"("2024-06-30T20:00:00-04:00")",
       R"("0001-01-01T00:00:00Z")"},
      {"Datetime", primitive(PrimitiveId::kDatetime, uint64_t{1704067200}),
       R"("2023-12-31T19:00:00-05:00")", R"("0001-01-01T00:00:00Z")"},
      {"Timestamp", primitive(PrimitiveId::kTimestamp, uint64_t{1704067200123450}),
       R"("2023-12-31T19:00:00.12345-05:00")", R"("0001-01-01T00:00:00Z")"},
      // The wide types, far outside what the narrow ones hold.
      {"Date32", primitive(PrimitiveId::kDate32, int64_t{-25567}), R"("1899-12-31T19:00:00-05:00")",
       R"("0001-01-01T00:00:00Z")"},
      {"Datetime64", primitive(PrimitiveId::kDatetime64, int64_t{7258118400}),
       R"("2199-12-31T19:00:00-05:00")", R"("0001-01-01T00:00:00Z")"},
      {"Timestamp64", primitive(PrimitiveId::kTimestamp64, int64_t{-62135596800000000} + 1),
       R"("0000-12-31T19:03:58.000001-04:56")", R"("0001-01-01T00:00:00Z")"},
      {"TzTimestamp",
       primitive(PrimitiveId::kTzTimestamp, std::string("2020-09-22T15:00:00.5,Europe/Moscow")),
       R"("2020-09-22T15:00:00.5+03:00")", R"("0001-01-01T00:00:00Z")"},
      {"TzTimestamp",
       primitive(PrimitiveId::kTzTimestamp, std::string("2020-01-22T15:00:00,America/Chicago")),
       R"("2020-01-22T15:00:00-06:00")", R"("0001-01-01T00:00:00Z")"},
      // Types without a rule: the client's own value.
      {"List<Int32>",
       value(Type::List(Type::Primitive(PrimitiveId::kInt32)),
             std::vector<ydb::Value>{primitive(PrimitiveId::kInt32, int64_t{1}),
                                     primitive(PrimitiveId::kInt32, int64_t{2})}),
       "[1,2]", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadJson(c.type, c.value), c.json) << c.type;
    // NULL is built from the value's own type, so Decimal keeps its precision and the list its
    // item type. Those two expect null, since their kinds have no zero value.
    EXPECT_EQ(loadJson(c.type, null(c.value.type())), c.null_json) << c.type << " NULL";
  }
  // An unknown zone must fail the load rather than turn into the zero time, and the message has to
  // quote the whole text.
  EXPECT_EQ(loadJson("TzTimestamp", primitive(PrimitiveId::kTzTimestamp,
                                              std::string("2020-09-22T15:00:00,Mars/Olympus"))),
            R"(error: TzTimestamp "2020-09-22T15:00:00,Mars/Olympus": unknown time zone)");
}

TEST(ValuesTest, PreviewRules) {
  // NULL has rows of its own here instead of a second column, as the preview writes it as null
  // whatever the type.
  struct Case {
    std::string type;
    ydb::Value value;
    std::string json;
  };
  // Several rows differ from the load on purpose: DyNumber ".12e3" is the number 0.12 * 10^3 = 120
  // instead of text, Uuid is upper-case, and Yson "ab" is base64. Float 1.1f must print as 1.1,
  // which fails if it is written as a double. Decimals at or beyond 10^35 in either direction are
  // null.
  const Case cases[] = {
      {"Float", primitive(PrimitiveId::kFloat, double{1.1f}), "1.1"},
      {"Double", primitive(PrimitiveId::kDouble, 2.5), "2.5"},
      {"DyNumber", primitive(PrimitiveId::kDyNumber, std::string(".12e3")), "120"},
      {"DyNumber", primitive(PrimitiveId::kDyNumber, std::string("twelve")), "null"},
      {"String", primitive(PrimitiveId::kString, std::string("bytes")), R"("bytes")"},
      {"Uuid", uuid("0011aabb-4455-6677-8899-aabbccddeeff"),
       R"("0011AABB-4455-6677-8899-AABBCCDDEEFF")"},
      {"Uuid", uuid("00000000-0000-0000-0000-000000000000"), R"("")"},
      {"Uuid", null(Type::Primitive(PrimitiveId::kUuid)), "null"},
      {"Decimal", decimal(1234500, 22, 4), "123.45"},
      {"Decimal", decimal(kDecimalInf, 22, 9), "null"},
      {"Decimal", decimal(-kDecimalInf - 1, 22, 9), "null"},
      {"Int32", null(Type::Primitive(PrimitiveId::kInt32)), "null"},
      {"Int32", primitive(PrimitiveId::kInt32, int64_t{7}), "7"},
      {"Bool", primitive(PrimitiveId::kBool, false), "false"},
      {"Utf8", primitive(PrimitiveId::kUtf8, std::string("text")), R"("text")"},
      {"Yson", primitive(PrimitiveId::kYson, std::string("ab")), R"("YWI=")"},
      {"Timestamp", primitive(PrimitiveId::kTimestamp, uint64_t{1719792000000000}),
       R"("2024-06-30T20:00:00-04:00")"},
      {"Interval", primitive(PrimitiveId::kInterval, int64_t{3000000}), "3000000"},
      {"TzDatetime",
       primitive(PrimitiveId::kTzDatetime, std::string("2020-09-22T15:00:00,Europe/Moscow")),
       R"("2020-09-22T15:00:00,Europe/Moscow")"},
      // As the load writes it: in its own zone.
      {"TzTimestamp",
       primitive(PrimitiveId::kTzTimestamp, std::string("2020-09-22T15:00:00.5,Europe/Moscow")),
       R"("2020-09-22T15:00:00.5+03:00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageJson(c.type, c.value), c.json) << c.type;
}

TEST(ValuesTest, ClientValuesOfContainers) {
  // Names and types are parallel lists, and the items of a value follow the same order: the first
  // item belongs to "x", the second to "y".
  const Type point = Type::Struct(
      {"x", "y"},
      {Type::Primitive(PrimitiveId::kInt32), Type::Optional(Type::Primitive(PrimitiveId::kUtf8))});
  const ydb::Value members =
      value(point, std::vector<ydb::Value>{primitive(PrimitiveId::kInt32, int64_t{1}),
                                           null(Type::Primitive(PrimitiveId::kUtf8))});
  // A NULL member keeps its key, with null as its value.
  EXPECT_EQ(json(ClientValue(members)), R"({"x":1,"y":null})");
  // A tuple becomes an array whose items follow the client's rules: day 0 is midnight UTC, so
  // 19:00 the day before in New York, and String is base64 here although the load and the preview
  // write it as text.
  EXPECT_EQ(
      json(ClientValue(value(
          Type::Tuple({Type::Primitive(PrimitiveId::kDate), Type::Primitive(PrimitiveId::kString)}),
          std::vector<ydb::Value>{primitive(PrimitiveId::kDate, uint64_t{0}),
                                  primitive(PrimitiveId::kString, std::string("ab"))}))),
      R"(["1969-12-31T19:00:00-05:00","YWI="])");
  // 5 with scale 1 is 0.5, read as a double without going through a column kind.
  EXPECT_EQ(json(ClientValue(decimal(5, 22, 1))), "0.5");
  // The payload is the float widened to double, 0.10000000149011612. Getting 0.1 back shows that
  // ClientValue returns a float again and that the writer uses float digits.
  EXPECT_EQ(json(ClientValue(primitive(PrimitiveId::kFloat, double{0.1f}))), "0.1");
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
