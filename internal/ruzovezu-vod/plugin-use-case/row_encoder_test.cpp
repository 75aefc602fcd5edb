/*
 * Checks the load's encoder without a database, on rows and column lists put together by hand. One
 * test compares the exact JSON text of a row, the other what Check accepts and how it words a
 * refusal.
 */
#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"

#include <gtest/gtest.h>

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

using ydb::PrimitiveId;
using ydb::Type;
using zeduve::tools::types::ColumnInfo;

std::shared_ptr<const Type> type(PrimitiveId id, bool nullable = false) {
  Type t = Type::Primitive(id);
  return std::make_shared<const Type>(nullable ? Type::Optional(t) : t);
}

bool jsonExcluded(std::string_view type) { return type == "Json"; }

// Values match columns by position, so an excluded column needs its value as well. A failed write
// returns the error's text in place of the JSON, which makes the comparison fail with the reason
// visible.
std::string encode(const std::vector<ColumnInfo>& columns, std::vector<ydb::Value> values) {
  ydb::Row row;
  row.mutable_values() = std::move(values);
  types::json::Writer w;
  base::Error err = RowEncoder::ForLoad(columns, jsonExcluded).Write(w, row);
  return err ? err.Text() : w.str();
}

TEST(RowEncoderTest, KeysInByteOrderLaterDuplicatesWinExcludedColumnsLeftOut) {
  const ydb::Value one(type(PrimitiveId::kInt32), int64_t{1});
  const ydb::Value text(type(PrimitiveId::kUtf8), std::string("x"));
  const ydb::Value json(type(PrimitiveId::kJson), std::string("{}"));
  const ydb::Value seven(type(PrimitiveId::kUint64), uint64_t{7});
  // Upper case sorts before lower case in byte order (B is 0x42, a is 0x61). The output order
  // differs from the column order, so this also shows that each key keeps its own column's value.
  EXPECT_EQ(encode({{.Name = "b", .Type = "Int32"},
                    {.Name = "B", .Type = "Utf8"},
                    {.Name = "a", .Type = "Uint64"}},
                   {one, text, seven}),
            R"({"B":"x","a":7,"b":1})");
  // The surviving "a" is column 2. Had the excluded column 1 not been counted, the wrong value
  // would be read.
  EXPECT_EQ(encode({{.Name = "a", .Type = "Int32"},
                    {.Name = "j", .Type = "Json"},
                    {.Name = "a", .Type = "Utf8"}},
                   {one, json, text}),
            R"({"a":"x"})");
  // An excluded column does not take the place of an earlier one of its name.
  EXPECT_EQ(encode({{.Name = "a", .Type = "Int32"}, {.Name = "a", .Type = "Json"}}, {one, json}),
            R"({"a":1})");
}

TEST(RowEncoderTest, AResultSetMustFitTheDestinations) {
  const RowEncoder encoder = RowEncoder::ForLoad({{.Name = "id", .Type = "Uint64"},
                                                  {.Name = "at", .Type = "Timestamp"},
                                                  {.Name = "any", .Type = "List<Int32>"}},
                                                 jsonExcluded);
  // Every result column is named "c", so the expected messages show that the name comes from the
  // result, while the destination's type comes from the encoder.
  const auto columns = [](std::vector<std::shared_ptr<const Type>> types) {
    std::vector<ydb::Column> out;
    for (auto& t : types) out.push_back({"c", std::move(t)});
    return out;
  };
  // A list of Utf8 is offered where the load discovered a list of Int32: the element type makes no
  // difference to the kind.
  auto list = std::make_shared<const Type>(Type::List(Type::Primitive(PrimitiveId::kUtf8)));
  // Same kinds of destination: narrower integers, other points in time, nullable columns.
  EXPECT_FALSE(
      encoder.Check(columns({type(PrimitiveId::kUint32), type(PrimitiveId::kDate, true), list})));
  // The one column would fit its destination, but the number of columns is compared before any
  // type.
  EXPECT_EQ(encoder.Check(columns({type(PrimitiveId::kUint64)})).Text(),
            "ydb: scan into 3 destinations, but the row has 1 columns");
  // The first column that does not fit ends the check, and the message counts columns from 0.
  EXPECT_EQ(
      encoder.Check(columns({type(PrimitiveId::kUtf8), type(PrimitiveId::kDate), list})).Text(),
      "ydb: column 0 (c): cannot scan Utf8 into the destination of a Uint64");
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
