/*
 * Checks the JSON layer from both ends: request text decoded into records, and records, rows and
 * times written as text. Probe is a small record made for the decoding cases; the other tests
 * mostly use the real rule, column and field records. Most writing tests compare whole output
 * strings, which pins member order, commas and number forms. The last test covers column type
 * texts and field lookup.
 */
#include "zeduve/tools/types/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/matchers.h"
#include "zeduve/tools/types/info.h"
#include "zeduve/tools/types/rule_json.h"
#include "zeduve/tools/types/value.h"

namespace zeduve::tools::types {
namespace {

using base::testing::ErrorText;
using ::testing::StartsWith;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Probe {
  // named after its JSON key (`exact` in capitals)
  std::string Exact;
  std::string exact;
  int8_t small = 0;
  std::optional<int64_t> maybe;
  std::vector<ColumnInfo> Columns;
  boost::json::value any;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const Probe*) {
  // Two keys differ only in case, and "exact" is declared first, so a lookup that ignored case
  // from the start would put "Exact" into the wrong member. These names, not the C++ ones, appear
  // in error paths.
  return json::Describe("Probe", json::Field("exact", &Probe::exact),
                        json::Field("Exact", &Probe::Exact), json::Field("small", &Probe::small),
                        json::Field("maybe", &Probe::maybe),
                        json::Field("columns", &Probe::Columns), json::Field("any", &Probe::any));
}

TEST(JsonDecodeTest, MembersMatchExactlyFirstThenInAnyCase) {
  Probe p;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE asserts success, with
  // the unknown key and its nested object skipped.
  ASSERT_FALSE(json::Unmarshal(
      R"({"Exact":"A","exact":"b","SMALL":-5,"unknown":{"x":1},"maybe":7,
          "columns":[{"name":"n","PATH":"p","type":"Int32","baseType":1},{"Name":"m"}],
          "any":{"i":10,"l":[1,2.5,"s",null]}})",
      p));
  EXPECT_EQ(p.Exact, "A");
  EXPECT_EQ(p.exact, "b");
  EXPECT_EQ(p.small, -5);
  EXPECT_EQ(p.maybe, 7);
  ASSERT_EQ(p.Columns.size(), 2u);
  EXPECT_EQ(p.Columns[0].Name, "n");
  EXPECT_EQ(p.Columns[0].Path, "p");
  EXPECT_EQ(p.Columns[0].Type, "Int32");
  EXPECT_EQ(p.Columns[0].BaseType, ColumnTypeNumber);
  EXPECT_EQ(p.Columns[1].Name, "m");
  // Numbers of undetermined type are doubles, however they were written.
  EXPECT_TRUE(p.any.at("i").is_double());
  EXPECT_EQ(p.any.at("i").get_double(), 10.0);
  EXPECT_TRUE(p.any.at("l").at(0).is_double());

  // Null leaves optionals unset and plain members alone.
  ASSERT_FALSE(json::Unmarshal(R"({"maybe":null,"small":null})", p));
  // The same p is decoded into again: maybe held 7 and must be cleared, while small must still
  // hold the -5 of the first call.
  EXPECT_FALSE(p.maybe.has_value());
  EXPECT_EQ(p.small, -5);
}

TEST(JsonDecodeTest, FailuresNameTheMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each error is a prefix of the expected text. 200 is whole but exceeds the int8_t maximum of
  // 127, and 1.5 is not whole, so both are reported as mismatches with integer. The last body
  // opens one level more than kMaxDepth allows.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "json: "},
      {"{\"exact\":1}", "json: cannot decode number into Probe.exact of type string"},
      {"{\"small\":200}", "json: cannot decode number into Probe.small of type integer"},
      {"{\"maybe\":1.5}", "json: cannot decode number into Probe.maybe of type integer"},
      {"{\"columns\":[{\"BaseType\":\"1\"}]}",
       "json: cannot decode string into Probe.columns[0].BaseType of type integer"},
      {"[]", "json: cannot decode array into Probe of type Probe"},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
       "json: nested deeper than 1100 levels"},
  };
  for (const auto& c : cases) {
    Probe p;
    const base::Error err = json::Unmarshal(c.body, p);
    ASSERT_TRUE(err) << c.body;
    EXPECT_THAT(err, ErrorText(StartsWith(c.error))) << c.body;
  }
}

TEST(JsonDecodeTest, NestingUpToTheLimitIsRead) {
  // The brackets balance, so depth alone could make this fail; with the kMaxDepth + 1 case above
  // it fixes the limit as inclusive.
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(deepest).has_value());
}

TEST(JsonDecodeTest, RuleGroupRequestForm) {
  Rule rule;
  ASSERT_FALSE(json::Unmarshal(
      R"({"table_name":["shop","orders"],"limit":0,"offset":null,"join_table":["x"],
          "sort":[{"name":"a","direction":2}],
          "filter":[{"name":"v","action":"=","value":10,"child":[{"name":"w","value":"t"}]}]})",
      rule));
  EXPECT_EQ(rule.TableName, (std::vector<std::string>{"shop", "orders"}));
  // A written 0 is a set value, unlike the null offset and the absent foreign_key, which both stay
  // unset.
  EXPECT_EQ(rule.Limit, 0);
  EXPECT_FALSE(rule.Offset.has_value());
  EXPECT_FALSE(rule.ForeignKey.has_value());
  EXPECT_EQ(rule.Sort.at(0).Direction, 2);
  EXPECT_TRUE(rule.Filter.at(0).Value.is_double());
  EXPECT_EQ(rule.Filter.at(0).Child.at(0).Value, boost::json::value("t"));
}

TEST(JsonWriteTest, DescriptorRecordsKeepOrderAndWriteUnfilledListsAsNull) {
  FieldInfo field{.Type = "string",
                  .Name = "host",
                  .Validation = std::vector<FieldValidation>{{"required", ""}}};
  EXPECT_EQ(json::Marshal(field),
            R"({"labels":null,"placeholder":null,"help":null,"string_format_parameters":null,)"
            R"("type":"string","name":"host","value":"","multi_value":null,"file_type":null,)"
            R"("validation":[{"type":"required","value":""}],"keep_secure":false})");
  FieldInfo empty_list{.FileType = std::vector<std::string>{}};
  // A list that is set but empty must stay distinguishable from an unset one: [] against null.
  EXPECT_NE(json::Marshal(empty_list).find(R"("file_type":[])"), std::string::npos);
  EXPECT_EQ(json::Marshal(ColumnInfo{"a", "a", "Utf8", ColumnTypeString}),
            R"({"Name":"a","Path":"a","Type":"Utf8","BaseType":0})");
  EXPECT_EQ(json::Marshal(ResultDatasetList{"1", "n", std::nullopt}),
            R"({"id":"1","name":"n","next":null})");
}

TEST(JsonWriteTest, RowValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Row is a std::map, so the order of these entries does not matter: "B" (0x42) comes out before
  // "a" (0x61).
  Row row{
      {"b", Value(true)},
      {"B", Value(std::string("x\"\n\x01\xff"))},
      {"a", Value(int64_t{-3})},
      {"u", Value(uint64_t{18446744073709551615ull})},
      {"d1", Value(2.5)},
      {"d2", Value(1e21)},
      {"d3", Value(1.0)},
      {"d4", Value(0.1)},
      {"nan", Value(std::nan(""))},
      {"inf", Value(-inf)},
      {"f", Value(std::numeric_limits<float>::infinity())},
      {"f1", Value(1.1f)},
      {"null", Value()},
      {"bytes", Value(Bytes{std::string("\x00\x01\xfe", 3)})},
      {"json", Value(boost::json::value{{"k", 1}})},
  };
  // The byte 0xFF is not UTF-8 and becomes U+FFFD, EF BF BD. The bytes 00 01 FE split into the
  // six-bit groups 0, 0, 7 and 62, giving AAH+. The float 1.1f must not print the extra digits it
  // gains when widened to double, and the largest uint64_t must keep digits a double could not
  // hold.
  EXPECT_EQ(json::Marshal(row),
            R"({"B":"x\"\n\u0001)"
            "\xEF\xBF\xBD"
            R"(","a":-3,"b":true,"bytes":"AAH+","d1":2.5,"d2":1e+21,)"
            R"("d3":1,"d4":0.1,"f":null,"f1":1.1,"inf":null,"json":{"k":1},"nan":null,"null":null,)"
            R"("u":18446744073709551615})");
  EXPECT_EQ(json::Marshal(DataType{}), "null");
  EXPECT_EQ(json::Marshal(DataType{std::vector<Row>{}}), "[]");
  // Rows already written are copied through, piece after piece.
  EXPECT_EQ(json::Marshal(std::vector<JsonRows>{{{R"([{"a":1})", R"(,{"a":2}])"}}, {{"[]"}}}),
            R"([[{"a":1},{"a":2}],[]])");
}

TEST(JsonWriteTest, ASinkTakesLargePiecesWithoutCopyingThem) {
  json::Writer w;
  std::vector<std::string> handed;
  // With a threshold of 4, "[1," and "2" (3 bytes and 1) gather in the buffer, while ",333]" (5
  // bytes) goes to the sink by itself.
  w.SetSink([&](std::string_view text) { handed.emplace_back(text); }, 4);
  w.BeginObject();
  w.Key("rows");
  w.RawPieces({"[1,", "2", ",333]"});
  w.Key("total");
  w.Int(3);
  w.EndObject();
  // Buffered text must be handed over before the large piece, or the output would be out of order.
  EXPECT_EQ(handed, (std::vector<std::string>{R"({"rows":[1,2)", ",333]"}));
  EXPECT_EQ(w.str(), R"(,"total":3})");

  // Taking the output keeps the writer where it was.
  json::Writer pieces;
  pieces.BeginArray();
  pieces.Int(1);
  const std::string first = pieces.Take();
  // The comma before 2 depends on the writer remembering that the array already has an element,
  // although its buffer was taken: "[1" and then ",2]".
  pieces.Int(2);
  pieces.EndArray();
  EXPECT_EQ(first + pieces.Take(), "[1,2]");
}

TEST(JsonWriteTest, StringsEscapeOnlyWhatJsonNeedsAndMendBrokenUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The length 10 keeps the text past its NUL, where a plain const char* would end. "a\x80" and
  // "b" are separate literals because \x would otherwise take b as a further hex digit. Each bad
  // byte yields its own U+FFFD, so the surrogate ED A0 80 gives three.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, ~ and \x7f stay", "\"plain text, ~ and \x7f stay\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\b\x1f", R"("\t\r\n\u0008\u001f")"},
      {std::string("nul\0inside", 10), R"("nul\u0000inside")"},
      // Two-, three- and four-byte sequences stand as they are, between escapes too.
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\"\xf0\x9f\x98\x80",
       "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\\\"\xf0\x9f\x98\x80\""},
      // A stray continuation byte, a cut sequence, an overlong form and a surrogate.
      {"a\x80"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80!", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.text), c.json) << c.text;
}

TEST(JsonWriteTest, TimesAndRawKeysTakeTheirPlaceAmongMembers) {
  json::Writer w;
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.BeginObject();
    // The raw key brings its own quotes and colon; the writer still supplies the comma before "n".
    w.RawKey(R"("at":)");
    JsonWrite(w, Time{1714558830 + i, 0, 0});
    w.RawKey(R"("n":)");
    w.Int(i);
    w.EndObject();
  }
  w.EndArray();
  EXPECT_EQ(w.str(),
            R"([{"at":"2024-05-01T10:20:30Z","n":0},{"at":"2024-05-01T10:20:31Z","n":1}])");
}

TEST(JsonWriteTest, TimesInRFC3339WithTheNeededFraction) {
  struct Case {
    Time time;
    std::string text;
  };
  // Nanoseconds count forward from the second even before 1970: -1 with 123000000 is 23:59:59.123.
  // An offset shifts the printed clock, so 10:20:30 UTC at -05:30 reads 04:50:30. There is a year
  // 0, so the day before 0000-01-01 falls in -0001.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{1714558830, 500000000, 3 * 3600}, "2024-05-01T13:20:30.5+03:00"},
      {Time{1714558830, 1, -(5 * 3600 + 30 * 60)}, "2024-05-01T04:50:30.000000001-05:30"},
      {Time{-1, 123000000, 0}, "1969-12-31T23:59:59.123Z"},
      // Far from 1970, as the wide date types reach.
      {Time{4291747200, 0, 0}, "2106-01-01T00:00:00Z"},
      {Time{-2208988800, 0, 3600}, "1900-01-01T01:00:00+01:00"},
      {Time{253402300800, 0, 0}, "+10000-01-01T00:00:00Z"},
      {Time{-4611669897600, 0, 0}, "-144168-01-01T00:00:00Z"},  // 144169 BC
      {Time{-62167219200 - 86400, 0, 0}, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.time), c.text);
}

TEST(TypesTest, ColumnTypeTextAndFieldLookup) {
  EXPECT_EQ(ToString(ColumnTypeNumber), "int");
  EXPECT_EQ(ToString(ColumnTypeDate), "timestamp");
  EXPECT_EQ(ToString(ColumnTypeBoolean), "bool");
  for (int64_t v : {0, 4, -1}) EXPECT_EQ(ToString(ColumnType(v)), "string");
  const std::vector<FieldValue> fields{{"host", "  a b \t", {}},
                                       {"host", "second", {}},
                                       {"Port", "1", {}},
                                       // No-break, ideographic and em spaces and a line separator
                                       // go; a zero-width space and bytes that are not UTF-8 stay.
                                       {"nbsp", "\u00a0db.example\u3000\u2003\u2028", {}},
                                       {"zwsp", "\u200bx\u200b", {}},
                                       {"broken", " \xc2x\xa0 ", {}},
                                       {"blank", "\u00a0 \u0085", {}}};
  EXPECT_EQ(GetFieldValue(fields, "host"), "a b");
  // Unlike JSON keys, field names match by exact case, and a missing field gives an empty text.
  EXPECT_EQ(GetFieldValue(fields, "port"), "");
  EXPECT_EQ(GetFieldValue(fields, "nbsp"), "db.example");
  EXPECT_EQ(GetFieldValue(fields, "zwsp"), "\u200bx\u200b");
  // A lone A0 must not be taken for the no-break space, which is C2 A0 in UTF-8.
  EXPECT_EQ(GetFieldValue(fields, "broken"), "\xc2x\xa0");
  EXPECT_EQ(GetFieldValue(fields, "blank"), "");
}

}  // namespace
}  // namespace zeduve::tools::types
