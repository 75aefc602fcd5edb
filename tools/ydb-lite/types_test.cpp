#include "tools/ydb-lite/types.h"

#include <gtest/gtest.h>

namespace tools::ydb_lite {
namespace {

TEST(TypeTest, ParsesAndPrintsYqlTypeTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"Int32", "Int32"},
      {"int32", "Int32"},
      {"Text", "Utf8"},
      {"Bytes", "String"},
      {"Utf8?", "Optional<Utf8>"},
      {"Optional<Decimal(22,9)>", "Optional<Decimal(22,9)>"},
      {"Decimal( 35 , 10 )", "Decimal(35,10)"},
      {"TzTimestamp", "TzTimestamp"},
      {"Interval64", "Interval64"},
      {"JsonDocument", "JsonDocument"},
  };
  for (const auto& [text, printed] : cases) {
    auto type = Type::Parse(text);
    ASSERT_TRUE(type) << text;
    EXPECT_EQ(type->Text(), printed) << text;
  }
  // YQL has no decimal type without its precision and scale, even where a value could tell them
  // (a parameter's declaration).
  for (const char* bad : {"", "Int33", "Decimal", "Optional<Decimal>", "Decimal?", "Decimal(40,2)",
                          "Decimal(5,6)", "Decimal(22)", "List<Int32>", "Optional<"}) {
    EXPECT_FALSE(Type::Parse(bad)) << bad;
  }
}

TEST(TypeTest, StorageAffinityAvoidsLossyConversions) {
  EXPECT_EQ(DeclType(*Type::Parse("Int32")), "INTEGER");
  EXPECT_EQ(DeclType(*Type::Parse("Timestamp")), "TEXT");
  // Decimals, Uint64 and floats (-0.0 in a REAL column turns into 0) must not pass through
  // SQLite's numeric conversions.
  EXPECT_EQ(DeclType(*Type::Parse("Decimal(22,9)")), "BLOB");
  EXPECT_EQ(DeclType(*Type::Parse("Uint64")), "BLOB");
  EXPECT_EQ(DeclType(*Type::Parse("Double")), "BLOB");
  EXPECT_EQ(DeclType(*Type::Parse("Float")), "BLOB");
}

}  // namespace
}  // namespace tools::ydb_lite
