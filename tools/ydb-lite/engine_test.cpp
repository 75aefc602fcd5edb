/*
 * Runs YQL text through a real Engine and compares columns, values and error statuses with what
 * YDB clients expect. The fixture opens an in-memory database and loads the demo tables before
 * each test, so writes made by one test are not seen by the next. Run() hands a Collect sink to
 * Engine::Execute; the sink flattens the protobuf parts into the plain strings of an Outcome,
 * which the tests then compare literally. The expected ids, sums and paths therefore depend on the
 * rows that LoadDemo writes. The last test opens its own engines on a file, since it needs a
 * database that outlives one engine.
 */
#include "tools/ydb-lite/engine.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

#include "protos/ydb_status_codes.pb.h"
#include "tools/ydb-lite/demo.h"

namespace tools::ydb_lite {
namespace {

// Flattened form of one Ydb::ResultSet, joined over all the parts it arrived in.
struct ResultSet {
  std::vector<std::string> columns;  // "name:Type"
  std::vector<std::string> rows;     // each row's values, compact text form
};

// An error does not imply empty `sets`: parts delivered before a later statement fails stay here.
// `parts` counts calls to the sink over all result sets of the query together.
struct Outcome {
  std::optional<QueryError> error;
  std::vector<ResultSet> sets;
  int parts = 0;
};

// Writes into the caller's Outcome by reference, so the Outcome must outlive the sink.
class Collect final : public ResultSink {
 public:
  explicit Collect(Outcome& outcome) : outcome_(outcome) {}
  // Parts of one result set share an index: the rows of each are appended, while the columns are
  // replaced. With five rows in parts of two, three calls leave five rows and one column list. The
  // vector grows up to `index` first, so a result set that has no rows still gets its entry.
  bool OnPart(int64_t index, Ydb::ResultSet&& part) override {
    ++outcome_.parts;
    while (static_cast<int64_t>(outcome_.sets.size()) <= index) outcome_.sets.emplace_back();
    auto& set = outcome_.sets[index];
    // Each part carries the columns again; without the reset a result split into three parts would
    // list every column three times.
    set.columns.clear();
    for (const auto& column : part.columns()) {
      set.columns.push_back(column.name() + ":" + FromProto(column.type())->Text());
    }
    for (const auto& row : part.rows()) {
      // The debug text of a Ydb.Value includes the name of the field that is set, so comparing it
      // checks the wire type as well as the value: "uint64_value: 2" and "int64_value: 2" differ.
      std::string text;
      for (const auto& item : row.items())
        text += (text.empty() ? "" : " | ") + item.ShortDebugString();
      set.rows.push_back(text);
    }
    // True lets the query go on; false would stop it.
    return true;
  }

 private:
  Outcome& outcome_;
};

class EngineTest : public ::testing::Test {
 protected:
  // The ASSERTs end the setup on failure, and gtest then skips the test body, so tests can use
  // `engine_` without checking it.
  void SetUp() override {
    std::string error;
    engine_ = Engine::Open(":memory:", "/local", &error);
    ASSERT_TRUE(engine_) << error;
    ASSERT_FALSE(LoadDemo(*engine_));
  }

  // The default part size is far above the row counts queried here, so a result set arrives in one
  // part unless a test asks for smaller ones. The sink refers to the local `outcome`, which works
  // because it is used only during Execute.
  Outcome Run(const std::string& text, const Parameters& parameters = {},
              int64_t part_rows = 1000) {
    Outcome outcome;
    Collect sink(outcome);
    outcome.error = engine_->Execute(text, parameters, sink, part_rows);
    return outcome;
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, ConnectorAggregateStatementRunsWithYdbTypes) {
  // Two tables both joined and grouped, with names qualified by a backquoted path that itself
  // contains a slash. It is used twice below, as a subquery under paging and under COUNT(*).
  const std::string inner =
      "SELECT `shop/orders`.`region`, SUM(`shop/orders`.`amount`) AS `total`, MEDIAN(`amount`) AS "
      "`med`, `shop/customers`.`country` FROM `shop/orders` LEFT JOIN `shop/customers` ON "
      "(`shop/customers`.`id` = `shop/orders`.`customer_id`) WHERE (`status` = 'paid') GROUP BY "
      "`shop/orders`.`region`, `shop/customers`.`country`";
  auto result = Run("SELECT `region`, `total`, `med`, `country` FROM (" + inner +
                    ") AS `t1` ORDER BY `total` DESC LIMIT 10 OFFSET 0");
  ASSERT_FALSE(result.error) << result.error->message;
  ASSERT_EQ(result.sets.size(), 1u);
  // The amounts are Decimal(22,9), and SUM widens the precision to 35 while keeping the scale of
  // 9. MEDIAN leaves decimals and yields a Double.
  EXPECT_EQ(result.sets[0].columns,
            (std::vector<std::string>{"region:Optional<Utf8>", "total:Optional<Decimal(35,9)>",
                                      "med:Optional<Double>", "country:Optional<Utf8>"}));
  ASSERT_EQ(result.sets[0].rows.size(), 2u);
  // A decimal travels as an integer scaled by 10^9, so low_128 99980000000 is 99.98. The median
  // comes back as the plain double. Sorting by `total` descending puts this group first.
  EXPECT_EQ(
      result.sets[0].rows[0],
      "text_value: \"north\" | low_128: 99980000000 | double_value: 99.98 | text_value: \"DE\"");

  // COUNT(*) has no alias, so its column is named by position, column0. Its value is the number of
  // groups, the same two rows as above.
  auto count = Run("SELECT COUNT(*) FROM (" + inner + ") AS `t1`");
  ASSERT_FALSE(count.error) << count.error->message;
  EXPECT_EQ(count.sets[0].columns, std::vector<std::string>{"column0:Uint64"});
  EXPECT_EQ(count.sets[0].rows, std::vector<std::string>{"uint64_value: 2"});
}

TEST_F(EngineTest, ProbeWithoutRowsStillDescribesColumns) {
  // `WHERE 1 = 0` lets no row through, so the column types cannot be taken from values. One part
  // must still arrive, because it is what carries the columns.
  auto result =
      Run("SELECT * FROM (SELECT id, amount, ordered_at, COUNT(*) OVER () AS n, id + 1 AS next "
          "FROM `shop/orders`) t  WHERE 1 = 0");
  ASSERT_FALSE(result.error) << result.error->message;
  EXPECT_EQ(result.parts, 1);
  EXPECT_EQ(result.sets[0].columns,
            (std::vector<std::string>{"id:Uint64", "amount:Optional<Decimal(22,9)>",
                                      "ordered_at:Optional<Datetime>", "n:Optional<Utf8>",
                                      "next:Int64"}));
  EXPECT_TRUE(result.sets[0].rows.empty());
}

TEST_F(EngineTest, FiltersOfTheQueryBuilderBehaveLikeYql) {
  struct Case {
    const char* where;
    std::vector<std::string> ids;
  };
  // Orders 103 and 104 match both `IS NULL` filters on region, so their region is NULL. A bare `!=
  // 'north'` would be NULL for them and WHERE would drop them, which is why that filter adds `OR
  // IS NULL`. LIKE respects case and ILIKE does not: '%AI%' finds nothing with the first and 100
  // and 101 with the second. An empty IN list is valid and matches no row.
  const Case cases[] = {
      {"(CAST(`status` AS TEXT) LIKE '%ai%')", {"100", "101"}},
      {"(CAST(`status` AS TEXT) LIKE '%AI%')", {}},
      {"(CAST(`status` AS TEXT) ILIKE '%AI%')", {"100", "101"}},
      {"(CAST(`status` AS TEXT) NOT ILIKE 'P%')", {"102", "103"}},
      {"(`region` IN ('north')) OR (`region` IS NULL)", {"100", "102", "103", "104"}},
      {"(`region` IN ())", {}},
      {"((`region` != 'north') OR (`region` IS NULL))", {"101", "103", "104"}},
      {"(CAST(`ordered_at` AS DATE) = '2024-01-03')", {"101"}},
      {"((`amount` >= 19.5) AND (`amount` <= 50))", {"101", "103"}},
      {"(`ordered_at` > Datetime('2024-02-01T00:00:00Z'))", {"102", "103"}},
      {"(`quantity` IS NOT NULL) AND (`discount` < 0)", {"103"}},
  };
  for (const auto& c : cases) {
    auto result =
        Run(std::string("SELECT id FROM `shop/orders` WHERE ") + c.where + " ORDER BY id");
    ASSERT_FALSE(result.error) << c.where << ": " << result.error->message;
    std::vector<std::string> ids;
    // Cuts the field name off a row of one column: "uint64_value: 101" becomes "101".
    for (const auto& row : result.sets[0].rows) ids.push_back(row.substr(row.find(' ') + 1));
    EXPECT_EQ(ids, c.ids) << c.where;
  }
}

TEST_F(EngineTest, AggregatesAndPaging) {
  // Two statements in one text give two result sets, in statement order.
  auto result =
      Run("SELECT COUNT(DISTINCT customer_id) AS customers, SUM(quantity) AS items, "
          "MIN(ordered_at) AS first, MAX(priority) AS top FROM `shop/orders`;"
          "SELECT id FROM `shop/orders` ORDER BY id LIMIT 18446744073709551615 OFFSET 3");
  ASSERT_FALSE(result.error) << result.error->message;
  ASSERT_EQ(result.sets.size(), 2u);
  // COUNT is never NULL and so is not optional, unlike the other three aggregates.
  EXPECT_EQ(result.sets[0].columns,
            (std::vector<std::string>{"customers:Uint64", "items:Optional<Int64>",
                                      "first:Optional<Datetime>", "top:Optional<Uint8>"}));
  // A Datetime is sent as seconds since 1970 in uint32_value: 1704164645 is 2024-01-02 03:04:05
  // UTC. A Uint8 has no field of its own and uses uint32_value too.
  EXPECT_EQ(result.sets[0].rows[0],
            "uint64_value: 3 | int64_value: 8 | uint32_value: 1704164645 | uint32_value: 3");
  // The limit is 2^64 - 1, more than a signed 64-bit integer can hold, and must act as no limit.
  // OFFSET 3 skips 100, 101 and 102 of the five orders.
  EXPECT_EQ(result.sets[1].rows,
            (std::vector<std::string>{"uint64_value: 103", "uint64_value: 104"}));
}

TEST_F(EngineTest, ParametersAreTypedAndChecked) {
  Parameters parameters;
  // The key includes the dollar sign, as in the query text.
  auto& id = parameters["$id"];
  id.mutable_type()->set_type_id(Ydb::Type::UINT64);
  id.mutable_value()->set_uint64_value(101);
  auto result =
      Run("DECLARE $id AS Uint64; SELECT status FROM `shop/orders` WHERE id = $id", parameters);
  ASSERT_FALSE(result.error) << result.error->message;
  EXPECT_EQ(result.sets[0].rows, std::vector<std::string>{"text_value: \"paid\""});

  // $other is declared, but the map has no entry for it; further down, $nope is used without any
  // DECLARE. Both count as a bad request rather than as a syntax error.
  auto missing = Run("DECLARE $other AS Int32; SELECT 1", parameters);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->status, Ydb::StatusIds::BAD_REQUEST);
  auto undeclared = Run("SELECT $nope");
  ASSERT_TRUE(undeclared.error);
  EXPECT_EQ(undeclared.error->status, Ydb::StatusIds::BAD_REQUEST);
}

TEST_F(EngineTest, ErrorsCarryYdbStatuses) {
  // INSERT of order 100 fails because that key exists already, a conflict that UPSERT would
  // resolve by overwriting. February 30 is refused although the literal is well formed. The CREATE
  // TABLE for `t` lacks a primary key, and the last case puts NULL into a column that does not
  // accept it.
  const std::pair<const char*, int> cases[] = {
      {"SELECT * FROM `shop/missing`", Ydb::StatusIds::SCHEME_ERROR},
      {"UPSERT INTO `shop/missing` (id) VALUES (1)", Ydb::StatusIds::SCHEME_ERROR},
      {"SELEKT 1", Ydb::StatusIds::GENERIC_ERROR},
      {"SELECT FROM WHERE", Ydb::StatusIds::GENERIC_ERROR},
      {"SELECT Date('2024-02-30')", Ydb::StatusIds::GENERIC_ERROR},
      {"INSERT INTO `shop/orders` (id) VALUES (100)", Ydb::StatusIds::PRECONDITION_FAILED},
      {"CREATE TABLE `shop/orders` (id Int32, PRIMARY KEY (id))", Ydb::StatusIds::ALREADY_EXISTS},
      {"CREATE TABLE t (id Int32)", Ydb::StatusIds::GENERIC_ERROR},
      {"UPSERT INTO `shop/customers` (id, name) VALUES (9, NULL)", Ydb::StatusIds::BAD_REQUEST},
  };
  for (const auto& [text, expected] : cases) {
    auto result = Run(text);
    ASSERT_TRUE(result.error) << text;
    EXPECT_EQ(result.error->status, expected) << text << ": " << result.error->message;
  }
}

// YQL's lexical rules as YDB's parser applies them: what it refuses, ydb-lite refuses too.
TEST_F(EngineTest, LexesAsYqlDoes) {
  struct Case {
    std::string text;
    // The single value of the single row, or "error" for a syntax error.
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"(SELECT 'it\'s')", R"(bytes_value: "it\'s")"},
      {R"(SELECT "it's")", R"(bytes_value: "it\'s")"},
      {R"(SELECT "say \"hi\"")", R"(bytes_value: "say \"hi\"")"},
      // No doubled-quote escape: the text ends at the second quote.
      {"SELECT 1 FROM `shop/orders` WHERE status = 'it''s'", "error"},
      {R"(SELECT 'a\\b\n\t\x41\101\u00e9\?')", R"(bytes_value: "a\\b\n\tAA\303\251?")"},
      {R"(SELECT 'bad \x4')", "error"},
      {"SELECT 'open", "error"},
      {"SELECT @@multi\nline @@@@ at@@", R"(bytes_value: "multi\nline @@ at")"},
      {"SELECT 'x'u", R"(text_value: "x")"},
      {"SELECT 'x'pt", "error"},  // a PostgreSQL text: YQL, but not ydb-lite
      {"SELECT `a``b` FROM (SELECT 1 AS `a``b`)", "int32_value: 1"},
      {R"sql(SELECT `a\`b` FROM (SELECT 1 AS `a``b`))sql", "int32_value: 1"},
      {"sElEcT 0x1F + 0o17 + 0b11 -- a comment\n", "int32_value: 49"},
      {"SELECT 7ul", "uint64_value: 7"},
      {"SELECT 1.5f", "float_value: 1.5"},
      {"SELECT .5", "error"},
      {"SELECT 1 /* a /* b */", "int32_value: 1"},
      {"SELECT 1 /* a */ */", "error"},
      {"SELECT 1 -- end\rSELECT", "error"},  // a carriage return ends the comment too
      {"SELECT\v1", "error"},
      {"SELECT id FROM `shop/orders` ORDER BY id LIMIT 1 OFFSET 4", "uint64_value: 104"},
      {"SELECT id FROM `shop/orders` ORDER BY id LIMIT 4, 1", "uint64_value: 104"},
      {"SELECT id FROM `shop/orders` ORDER BY id OFFSET 4", "error"},
      {"SELECT * FROM (SELECT id FROM `shop/orders` ORDER BY id OFFSET 4) LIMIT 1", "error"},
  };
  for (const auto& c : cases) {
    auto result = Run(c.text);
    // "error" cannot be mistaken for a real value, since those start with a field name. The status
    // is checked as well, so failing for another reason, such as an unknown table, does not pass.
    if (c.value == "error") {
      ASSERT_TRUE(result.error) << c.text;
      EXPECT_EQ(result.error->status, Ydb::StatusIds::GENERIC_ERROR) << c.text;
      continue;
    }
    ASSERT_FALSE(result.error) << c.text << ": " << result.error->message;
    ASSERT_EQ(result.sets.size(), 1u) << c.text;
    EXPECT_EQ(result.sets[0].rows, std::vector<std::string>{c.value}) << c.text;
  }
}

TEST_F(EngineTest, UpsertKeepsUnlistedColumnsReplaceDoesNot) {
  // Customer 1 keeps the name Alice, which the UPSERT does not list. For customer 2 the REPLACE
  // resets the unlisted country to NULL.
  ASSERT_FALSE(Run("UPSERT INTO `shop/customers` (id, country) VALUES (1, 'AT')").error);
  ASSERT_FALSE(Run("REPLACE INTO `shop/customers` (id, name) VALUES (2, 'Bobby')").error);
  auto result = Run("SELECT name, country FROM `shop/customers` WHERE id IN (1, 2) ORDER BY id");
  ASSERT_FALSE(result.error) << result.error->message;
  EXPECT_EQ(result.sets[0].rows,
            (std::vector<std::string>{"text_value: \"Alice\" | text_value: \"AT\"",
                                      "text_value: \"Bobby\" | null_flag_value: NULL_VALUE"}));
}

TEST_F(EngineTest, ResultsSplitIntoPartsAndPartitionStatsListTables) {
  // Five rows in parts of two arrive as 2 + 2 + 1, hence three parts, all gathered in one result
  // set.
  auto result = Run("SELECT id FROM `shop/orders`", {}, 2);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.parts, 3);
  EXPECT_EQ(result.sets[0].rows.size(), 5u);

  auto stats =
      Run("\n\t\t\t\tSELECT\n\t\t\t\tPath\n\t\t\t\tFROM `.sys/partition_stats`\n\t\t\t\tGROUP BY "
          "Path\n\t\t");
  ASSERT_FALSE(stats.error) << stats.error->message;
  EXPECT_EQ(stats.sets[0].columns, std::vector<std::string>{"Path:Optional<Utf8>"});
  // The view reports absolute paths, with the database name in front, whereas queries name tables
  // relative to it.
  EXPECT_EQ(stats.sets[0].rows,
            (std::vector<std::string>{
                "text_value: \"/local/shop/customers\"", "text_value: \"/local/shop/events\"",
                "text_value: \"/local/shop/orders\"", "text_value: \"/local/shop/products\""}));
}

// SQLite turns a NaN bound as a double into NULL, so a NaN stored naively would read back as NULL
// or be refused by a NOT NULL column. Infinities and the sign of zero must survive as well.
TEST_F(EngineTest, FloatSpecialValuesKeepTheirClassOnEveryWritePath) {
  ASSERT_FALSE(Run("CREATE TABLE specials (id Int32 NOT NULL, f Float, d Double, "
                   "f_req Float NOT NULL, d_req Double NOT NULL, PRIMARY KEY (id))")
                   .error);
  // How each value is written; X stands for its text, $f and $d for it as parameters.
  const char* const writes[] = {
      "UPSERT INTO specials (id, f, d, f_req, d_req) VALUES "
      "($id, Float('X'), Double('X'), Float('X'), Double('X'))",
      "INSERT INTO specials (id, f, d, f_req, d_req) VALUES "
      "($id, CAST('X' AS Float), CAST('X' AS Double), CAST('X'u AS Float), CAST('X' AS Double))",
      "REPLACE INTO specials (d_req, f_req, d, f, id) VALUES ($d, $f, $d, $f, $id)",
      "UPSERT INTO specials (id, f_req, d_req) VALUES ($id, 0.0f, 0.0); "
      "UPDATE specials SET f = $f, d = $d, f_req = $f, d_req = $d WHERE id = $id",
      "UPSERT INTO specials SELECT $id AS id, f, d, f_req, d_req FROM specials WHERE id = 0",
  };
  struct Case {
    const char* text;
    double value;
    const char* shown;  // how Ydb.Value prints it, in every column
  };
  // The first four are the special classes. 0.5 is the ordinary value for comparison, and it is
  // exact in both Float and Double, so the narrowing below loses nothing.
  const Case cases[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"inf", std::numeric_limits<double>::infinity(), "inf"},
      {"-inf", -std::numeric_limits<double>::infinity(), "-inf"},
      {"-0", -0.0, "-0"},
      {"0.5", 0.5, "0.5"},
  };
  for (const auto& c : cases) {
    // Every case reuses the same ids; with the old rows left in place, the INSERT would fail on a
    // duplicate key.
    ASSERT_FALSE(Run("DELETE FROM specials").error);
    for (int w = 0; w < static_cast<int>(std::size(writes)); ++w) {
      std::string text = std::string(
                             "DECLARE $id AS Int32; DECLARE $f AS Float; "
                             "DECLARE $d AS Double; ") +
                         writes[w];
      // The search restarts from the beginning after each replacement, so it ends only because no
      // `c.text` contains a capital X. A statement added to `writes` must not have that letter
      // anywhere else, not even in a keyword.
      for (size_t x; (x = text.find('X')) != std::string::npos;) text.replace(x, 1, c.text);
      Parameters parameters;
      parameters["$id"].mutable_type()->set_type_id(Ydb::Type::INT32);
      parameters["$id"].mutable_value()->set_int32_value(w);
      parameters["$f"].mutable_type()->set_type_id(Ydb::Type::FLOAT);
      // Narrowing to float keeps NaN, the infinities and the sign of zero.
      parameters["$f"].mutable_value()->set_float_value(static_cast<float>(c.value));
      parameters["$d"].mutable_type()->set_type_id(Ydb::Type::DOUBLE);
      parameters["$d"].mutable_value()->set_double_value(c.value);
      auto written = Run(text, parameters);
      ASSERT_FALSE(written.error) << text << ": " << written.error->message;
    }
    auto result = Run("SELECT id, f, d, f_req, d_req FROM specials ORDER BY id");
    ASSERT_FALSE(result.error) << result.error->message;
    const std::string shown = c.shown;
    const std::string row = " | float_value: " + shown + " | double_value: " + shown +
                            " | float_value: " + shown + " | double_value: " + shown;
    // Has to be fatal, as the loop below indexes the rows by `w`.
    ASSERT_EQ(result.sets[0].rows.size(), std::size(writes)) << c.text;
    for (int w = 0; w < static_cast<int>(std::size(writes)); ++w) {
      EXPECT_EQ(result.sets[0].rows[w], "int32_value: " + std::to_string(w) + row)
          << c.text << " written by " << writes[w];
    }
  }

  // NULL stays apart from NaN: accepted where nullable, refused where not.
  Parameters null;
  // An optional type together with the null flag is how a typed NULL parameter is sent.
  null["$d"].mutable_type()->mutable_optional_type()->mutable_item()->set_type_id(
      Ydb::Type::DOUBLE);
  null["$d"].mutable_value()->set_null_flag_value(google::protobuf::NULL_VALUE);
  // Covers both a NULL literal and a NULL parameter. Without a WHERE the update reaches every row
  // left by the last case.
  ASSERT_FALSE(Run("DECLARE $d AS Double?; UPDATE specials SET f = NULL, d = $d", null).error);
  // IS NULL is evaluated inside the query, so this checks the stored value and not only how it is
  // returned.
  auto nulls = Run("SELECT f, d, f IS NULL, d IS NULL FROM specials WHERE id = 0");
  EXPECT_EQ(nulls.sets[0].rows,
            std::vector<std::string>{"null_flag_value: NULL_VALUE | null_flag_value: NULL_VALUE | "
                                     "bool_value: true | bool_value: true"});
  auto refused = Run("DECLARE $d AS Double?; UPDATE specials SET d_req = $d", null);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->status, Ydb::StatusIds::BAD_REQUEST);
}

TEST_F(EngineTest, NanOrdersAboveInfinityAndAggregatesPropagateIt) {
  // Row 8 is inserted as NULL and then updated to 3, which leaves row 3 as the only NULL.
  ASSERT_FALSE(Run("CREATE TABLE numbers (id Int32 NOT NULL, d Double, PRIMARY KEY (id)); "
                   "UPSERT INTO numbers (id, d) VALUES (1, Double('nan')), (2, Double('inf')), "
                   "(3, NULL), (4, -1), (5, -0.0), (6, 2.5), (7, Double('-inf')), (8, NULL); "
                   "UPDATE numbers SET d = 3 WHERE id = 8")
                   .error);
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  // The order is NULL, -inf, -1, -0, 2.5, 3, inf, NaN. Unlike in IEEE comparison, NaN equals
  // itself and is greater than every number, so `d > 0` includes row 1. Halving -1 and 3 gives
  // -0.5 and 1.5, where integer division would give 0 and 1. Over rows 3, 4 and 6 the sum is -1 +
  // 2.5 = 1.5, and the average divides by two, not three, as the NULL is not counted. The median
  // of rows 1, 2 and 4 is inf, the middle of -1, inf, NaN.
  const Case cases[] = {
      {"SELECT id FROM numbers ORDER BY d, id",
       {"int32_value: 3", "int32_value: 7", "int32_value: 4", "int32_value: 5", "int32_value: 6",
        "int32_value: 8", "int32_value: 2", "int32_value: 1"}},
      {"SELECT id FROM numbers WHERE d > 0 ORDER BY id",
       {"int32_value: 1", "int32_value: 2", "int32_value: 6", "int32_value: 8"}},
      // Integers written to a float column become doubles, whether inserted or updated.
      {"SELECT d / 2 FROM numbers WHERE id IN (4, 8) ORDER BY id",
       {"double_value: -0.5", "double_value: 1.5"}},
      {"SELECT id FROM numbers WHERE d = CAST('NaN' AS Double)", {"int32_value: 1"}},
      {"SELECT d, CAST(d AS Utf8) FROM numbers WHERE id IN (1, 7) ORDER BY id",
       {"double_value: nan | text_value: \"nan\"", "double_value: -inf | text_value: \"-inf\""}},
      {"SELECT MIN(d), MAX(d), COUNT(d), SOME(d) FROM numbers WHERE id = 1",
       {"double_value: nan | double_value: nan | uint64_value: 1 | double_value: nan"}},
      {"SELECT MIN(d), MAX(d), COUNT(d) FROM numbers",
       {"double_value: -inf | double_value: nan | uint64_value: 7"}},
      // SUM and AVG: NaN wins, opposite infinities make NaN, NULLs are left out.
      {"SELECT SUM(d), AVG(d) FROM numbers", {"double_value: nan | double_value: nan"}},
      {"SELECT SUM(d), AVG(d) FROM numbers WHERE id IN (2, 7)",
       {"double_value: nan | double_value: nan"}},
      {"SELECT SUM(d), AVG(d) FROM numbers WHERE id IN (2, 3, 6)",
       {"double_value: inf | double_value: inf"}},
      {"SELECT SUM(d), AVG(d) FROM numbers WHERE id IN (3, 4, 6)",
       {"double_value: 1.5 | double_value: 0.75"}},
      {"SELECT MEDIAN(d), PERCENTILE(d, 1.0) FROM numbers WHERE id IN (2, 6, 7)",
       {"double_value: 2.5 | double_value: inf"}},
      {"SELECT MEDIAN(d) FROM numbers WHERE id IN (1, 2, 4)", {"double_value: inf"}},
  };
  for (const auto& c : cases) {
    auto result = Run(c.query);
    ASSERT_FALSE(result.error) << c.query << ": " << result.error->message;
    EXPECT_EQ(result.sets[0].rows, c.rows) << c.query;
  }
}

TEST_F(EngineTest, CatalogSurvivesReopeningAFile) {
  const std::string path = ::testing::TempDir() + "/ydb_lite_engine_test.sqlite";
  // A file left by a run that stopped at a failed ASSERT would already hold the table, and CREATE
  // TABLE would fail.
  std::remove(path.c_str());
  {
    std::string error;
    // Lives only in this block, so the first engine is destroyed before the second opens the file.
    // The second one can know the table only from what was stored there.
    auto engine = Engine::Open(path, "/local", &error);
    ASSERT_TRUE(engine) << error;
    Outcome outcome;
    Collect sink(outcome);
    ASSERT_FALSE(
        engine->Execute("CREATE TABLE `a/b` (k Uint64 NOT NULL, v Decimal(10,2), "
                        "PRIMARY KEY (k)); UPSERT INTO `a/b` (k, v) VALUES (1, 2.5)",
                        {}, sink, 10));
  }
  std::string error;
  auto engine = Engine::Open(path, "/local", &error);
  ASSERT_TRUE(engine) << error;
  auto table = engine->FindTable("a/b");
  ASSERT_TRUE(table);
  // `v` was declared without NOT NULL, so its type comes back as optional, with precision and
  // scale intact.
  EXPECT_EQ(table->columns[1].type.Text(), "Optional<Decimal(10,2)>");
  EXPECT_EQ(table->primary_key, std::vector<std::string>{"k"});
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tools::ydb_lite
