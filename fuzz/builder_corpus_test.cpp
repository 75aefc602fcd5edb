// The fuzz invariant over a fixed corpus, so that every test run checks quoting the way the
// fuzzer does: hand-made nasty rule groups, then many pseudo-random byte strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "fuzz/builder_harness.h"

namespace fuzz {
namespace {

namespace json = boost::json;
namespace common = zeduve::cache_connector::common;
namespace types = zeduve::tools::types;
using namespace std::string_literals;

class BuilderCorpusTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. CheckCase builds by dialect
  // name, so the names must be registered by then.
  static void SetUpTestSuite() { RegisterFuzzDialects(); }
};

// The two entries with a NUL need the s suffix: from a plain literal, std::string would stop at
// the NUL. The entries \xff\xfe and \xc3 are not valid UTF-8, and \x41 is those four characters,
// which must not come back as the letter A.
const std::vector<std::string> kNastyNames = {
    "`",
    "``",
    "a`b",
    "\\",
    "a\\",
    "\\`",
    "`\\",
    "'",
    "\\'",
    "\"",
    "\n",
    "\r\n",
    "nul\0in"s,
    "\0"s,
    "x`) OR 1=1 --",
    "') OR ('1'='1",
    "\xff\xfe",
    "\xc3",
    "é`",
    "a.b`.c",
    "?",
    "/*",
    "*/",
    "--",
    "\t",
    "\\x41",
    "\\n",
};

// Puts the same text into names, aliases, join keys and filter values of two rules at once, with
// letters around some of them so that it also stands at the start and end of longer names. The 27
// texts in 4 dialects, with and without count, make 216 cases.
TEST_F(BuilderCorpusTest, NastyNamesAndValuesStayQuoted) {
  for (const char* dialect : {"ydb", "default", "mysql", "sqlserver"}) {
    for (const std::string& nasty : kNastyNames) {
      types::Rule first{
          .TableName = {nasty, "t" + nasty},
          .Group = {nasty},
          .Column = {{.Name = nasty, .As = nasty, .Fun = "SUM"},
                     {.Name = "m" + nasty, .As = "", .Fun = "MEDIAN"},
                     {.Name = nasty + ".x", .As = "a." + nasty, .Fun = "COUNT_DISTINCT"}},
          .Sort = {{.Name = nasty, .Direction = 1}},
          .Filter = {{.Name = nasty, .Action = "EQ", .Value = json::value(nasty), .Logical = "or"},
                     {.Name = nasty, .Action = "LIKE", .Value = json::value(nasty)},
                     {.Name = nasty,
                      .Action = "IN",
                      .Value = json::array{json::value(nasty), nullptr, json::value(1.5)}},
                     {.Name = nasty,
                      .Action = "NRANGE",
                      .Value = json::array{json::value(nasty), json::value("\\")}}},
          .Select = {},
          .Limit = -1,
      };
      types::Rule second{.TableName = {nasty},
                         .ForeignKey = nasty,
                         .JoinTable = std::vector<std::string>{nasty, nasty},
                         .JoinColumn = nasty,
                         .JoinType = "INNER",
                         .Column = {{.Name = nasty}},
                         .Sort = {{.Name = nasty, .Direction = 2}}};
      FuzzCase fuzz_case{.dialect = dialect, .rules = {first, second}};
      // Matched to the rules by index. The empty value leaves the first rule's first filter with
      // the value given above.
      fuzz_case.extras = {
          BuilderExtras{.alias = nasty, .filter_table = nasty, .agg_fn = "SUM", .value = {}},
          BuilderExtras{.value = common::TextList{{nasty, "2024-01-31"}}},
      };
      for (bool count : {false, true}) {
        fuzz_case.count = count;
        Outcome outcome;
        EXPECT_EQ(CheckCase(fuzz_case, &outcome), "")
            << dialect << " " << testing::PrintToString(nasty);
        // CheckCase also returns an empty string for a case refused at rendering, so without this
        // check a refused text would pass unnoticed.
        EXPECT_EQ(outcome, Outcome::kRendered) << dialect << " " << testing::PrintToString(nasty);
      }
    }
  }
}

TEST_F(BuilderCorpusTest, PseudoRandomInputsKeepTheInvariant) {
  // The fixed seed makes a failing input number repeatable, but only with the same standard
  // library, since the standard does not fix what the distributions return.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 600);
  std::map<Outcome, int> outcomes;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> data(length(random));
    for (auto& b : data) b = static_cast<uint8_t>(byte(random));
    Outcome outcome;
    const std::string problem = CheckCase(DecodeCase(data), &outcome);
    ASSERT_EQ(problem, "") << "input " << i;
    ++outcomes[outcome];
  }
  // Shows how far the inputs got: a run in which nearly all were refused would pass while checking
  // little SQL.
  std::printf("refused at build %d, refused at render %d, rendered %d\n",
              outcomes[Outcome::kRefusedAtBuild], outcomes[Outcome::kRefusedAtRender],
              outcomes[Outcome::kRendered]);
}

TEST_F(BuilderCorpusTest, CheckerCatchesBrokenQuoting) {
  // The checker itself must see the faults it exists to find.
  const std::vector<std::pair<std::string, bool>> broken = {
      {"SELECT `a` FROM `t", true},        // never closes
      {"SELECT `a\\` FROM `t`", true},     // escaped closing quote
      {"SELECT 'x\ny' FROM `t`", true},    // raw line feed in a YQL text
      {"SELECT `a` FROM `t` -- x", true},  // comment outside quotes
      {"SELECT `a`; DROP", true},          // statement separator
      {"SELECT \"a\" FROM `t`", true},     // a YQL string where a name belongs
      {"SELECT 'a\\q' FROM `t`", true},    // escape we never write
      {"SELECT `a\\'` FROM `t`", true},    // \' belongs in texts only
      {"SELECT \"a FROM \"t\"", false},    // standard reading: unbalanced
  };
  // Only a non-empty answer is required, not its wording. The faults surface at different stages:
  // the unclosed name in lex, the semicolon in checkResidue after lexing has succeeded.
  for (const auto& [sql, backticks] : broken) {
    EXPECT_NE(CheckQuoting(sql, backticks, nullptr, nullptr), "") << sql;
  }
  std::vector<std::string> names, texts;
  // After C++ unescaping, the second name is c with two backslashes, which decode to one. In the
  // text, \', \n and \x00 decode to a quote, a line feed and a NUL, and the doubled backtick in
  // the first name decodes to one.
  EXPECT_EQ(CheckQuoting("SELECT `a``b`.`c\\\\` FROM `t` WHERE (`x` = 'it\\'s\\n\\x00')", true,
                         &names, &texts),
            "");
  EXPECT_EQ(names, (std::vector<std::string>{"a`b", "c\\", "t", "x"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"it's\n\0"s}));
}

}  // namespace
}  // namespace fuzz
