/*
 * Checks the exact quoted output of both escaping styles and the behaviour of the dialect
 * registry. The quoting tests build their dialects directly, while the registry tests work on
 * process-wide state that has no removal, so each one registers under a name of its own.
 */
#include "zeduve/cache-connector/builder/sql/dialect.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zeduve::cache_connector::builder::sql {
namespace {

using namespace std::string_literals;

DialectOptions yqlLike() {
  DialectOptions options;
  options.identifier_quote = '`';
  options.backslash_escapes = true;
  return options;
}

// One input with its expected form as a name and as a text, which differ in how the quote
// character is written.
struct QuoteCase {
  std::string input;
  std::string identifier;
  std::string text;
};

TEST(DialectTest, BackslashEscapingQuotesEveryByteHarmlessly) {
  const Dialect dialect("test", yqlLike());
  // The `s` suffix on the NUL case keeps the whole string; a plain literal would be cut at the NUL
  // byte.
  const std::vector<QuoteCase> cases = {
      {"plain", "`plain`", "'plain'"},
      {"", "``", "''"},
      {"a`b", "`a``b`", "'a`b'"},
      {"it's", "`it's`", "'it\\'s'"},
      {"ends\\", "`ends\\\\`", "'ends\\\\'"},
      {"\\'", "`\\\\'`", "'\\\\\\''"},
      {"\\`", "`\\\\```", "'\\\\`'"},
      {"line\nfeed\r\ttab", "`line\\nfeed\\r\\ttab`", "'line\\nfeed\\r\\ttab'"},
      {"nul\0byte"s, "`nul\\x00byte`", "'nul\\x00byte'"},
      {"\x01\x1f\x7f", "`\\x01\\x1F\\x7F`", "'\\x01\\x1F\\x7F'"},
      // Valid UTF-8 is kept; stray and truncated bytes become escapes.
      {"Привет €", "`Привет €`", "'Привет €'"},
      {"bad\xff\xc3", "`bad\\xFF\\xC3`", "'bad\\xFF\\xC3'"},
      {"\xed\xa0\x80", "`\\xED\\xA0\\x80`", "'\\xED\\xA0\\x80'"},
      {"\xc0\xaf", "`\\xC0\\xAF`", "'\\xC0\\xAF'"},
  };
  for (const auto& c : cases) {
    std::string identifier, text;
    dialect.AppendIdentifier(identifier, c.input);
    dialect.AppendText(text, c.input);
    EXPECT_EQ(identifier, c.identifier) << c.input;
    EXPECT_EQ(text, c.text) << c.input;
  }
}

TEST(DialectTest, DefaultDialectOnlyDoublesQuotes) {
  const Dialect dialect("default", DefaultDialectOptions());
  std::string identifier, text;
  dialect.AppendIdentifier(identifier, "a\"b`c\\");
  // The input holds a real backslash and line feed; both must come out unchanged, with only the
  // quote doubled.
  dialect.AppendText(text, "it's\\\n");
  EXPECT_EQ(identifier, "\"a\"\"b`c\\\"");
  EXPECT_EQ(text, "'it''s\\\n'");
}

TEST(DialectTest, RegistryFallsBackToDefaultAndLaterRegistrationWins) {
  EXPECT_EQ(GetDialect("no-such-dialect")->name(), kDefaultDialectName);
  EXPECT_EQ(GetDialect("no-such-dialect")->options().identifier_quote, '"');

  RegisterDialect("registry-test", yqlLike());
  DialectOptions second = yqlLike();
  // A different quote character makes the second registration distinguishable from the first.
  second.identifier_quote = '[';
  RegisterDialect("registry-test", second);
  EXPECT_EQ(GetDialect("registry-test")->name(), "registry-test");
  EXPECT_EQ(GetDialect("registry-test")->options().identifier_quote, '[');
}

// One thread keeps replacing the entry while all four look it up. A lookup ahead of the first
// registration gets the fallback, so only non-null is asserted.
TEST(DialectTest, LookupsRaceWithRegistrationSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) RegisterDialect("race-test", yqlLike());
        EXPECT_NE(GetDialect("race-test"), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace zeduve::cache_connector::builder::sql
