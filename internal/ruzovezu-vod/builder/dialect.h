// The YDB SQL dialect "ydb" that the connector builds its queries in.
//
// Names are quoted with backticks, texts with single quotes. YQL reads backslash sequences inside
// both, so a backslash in a value is doubled and control bytes are written as escapes (\n, \r,
// \t, \xHH; bytes that are not valid UTF-8 too, since query text travels as UTF-8). A quote
// inside a text is written \': YQL has no doubled-quote escape in texts, and reads 'it''s' as
// the text 'it' followed by another literal. A backtick inside a name is doubled, which YQL reads
// as one. No value can end its quoted part early. YQL's IS takes NULL only: `c IS TRUE` is written
// `c IS NOT DISTINCT FROM TRUE`.
#pragma once

#include <string_view>
#include <vector>

#include "zeduve/cache-connector/builder/sql/dialect.h"
#include "zeduve/tools/types/rule.h"

namespace internal::ruzovezu_vod::builder {

inline constexpr std::string_view kDialectName = "ydb";

// The settings of "ydb": the default dialect's, with backtick names, backslash escapes and IS
// for NULL only.
zeduve::cache_connector::builder::sql::DialectOptions DialectOptions();

// Registers "ydb". Called once at start, before any request; calling it again is harmless.
void RegisterDialect();

// YDB names a table by one path whose segments are separated by "/": each table path of the rule
// group (a table name, and a join table of more than one segment) becomes that one segment, which
// the builder quotes as one name.
void CollapseTablePaths(std::vector<zeduve::tools::types::Rule>& rule_group);

}  // namespace internal::ruzovezu_vod::builder
