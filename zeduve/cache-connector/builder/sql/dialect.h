// SQL dialects: how names and text values are quoted, and the process-wide registry of them.
//
// A statement is rendered in one dialect. The built-in dialect "default" quotes names with double
// quotes and texts with single quotes, doubling the quote character inside. Other dialects are
// registered by name at start-up (the YDB connector registers "ydb") and looked up by the
// builder; an unknown name resolves to "default".
//
// Quoting is the one place that keeps outside text from changing a statement: every name and
// text goes through `AppendIdentifier` / `AppendText`, which close the quoted part exactly where
// the value ends whatever bytes it holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zeduve::cache_connector::builder::sql {

inline constexpr std::string_view kDefaultDialectName = "default";

struct DialectOptions {
  char identifier_quote = '"';
  char text_quote = '\'';
  // Whether the database reads backslash sequences inside quoted names and texts (YQL does).
  // When set, backslashes are doubled, a text quote inside a text is written \' (a doubled one
  // would end the literal there and start another), line feed, carriage return and tab are
  // written as \n, \r and \t, and other control bytes and bytes that are not valid UTF-8 as
  // \xHH, so that no byte of a value can escape the closing quote and the SQL text stays valid
  // UTF-8. A name quote inside a name stays doubled, which such databases read as one.
  bool backslash_escapes = false;
  // Whether IS compares with NULL only (YQL): IS and IS NOT with any other value, such as TRUE,
  // are then written IS NOT DISTINCT FROM and IS DISTINCT FROM, which compare alike, NULL-safe.
  bool is_null_only = false;
};

// The settings of "default": double-quoted names, single-quoted texts, no backslash escapes.
DialectOptions DefaultDialectOptions();

class Dialect {
 public:
  Dialect(std::string name, DialectOptions options);

  const std::string& name() const { return name_; }
  const DialectOptions& options() const { return options_; }

  // Appends `name` as one quoted name part. An empty name is written as an empty quoted part;
  // refusing empty names is the renderer's decision, not the quoting's.
  void AppendIdentifier(std::string& out, std::string_view name) const;
  // Appends `text` as one quoted text literal.
  void AppendText(std::string& out, std::string_view text) const;

 private:
  // How a quote character inside the quoted part is written: doubled ('') or after a
  // backslash (\').
  enum class QuoteInside { kDoubled, kEscaped };
  void appendQuoted(std::string& out, std::string_view text, char quote, QuoteInside inside) const;

  std::string name_;
  DialectOptions options_;
};

// Registers `options` under `name`, replacing an earlier registration of that name. Meant for
// start-up; safe to call at any time.
void RegisterDialect(std::string name, DialectOptions options);

// The dialect registered under `name`, else "default". Never null; safe from any thread.
std::shared_ptr<const Dialect> GetDialect(std::string_view name);

}  // namespace zeduve::cache_connector::builder::sql
