// The YDB SQL dialect "ydb" that the connector builds its queries in.
//
// Names are quoted with backticks, texts with single quotes. YQL reads backslash sequences inside
// both, so a backslash in a value is doubled and control bytes are written as escapes (\n, \r,
// \t, \xHH; bytes that are not valid UTF-8 too, since query text travels as UTF-8). A quote
// character inside a name or text is doubled rather than written as \` or \': a doubled quote
// cannot end the quoted part whether or not a reader knows backslash escapes, while a
// backslash-escaped quote would end it for a reader that does not. No value can end its quoted
// part early.
#pragma once

#include <string_view>

#include "zeduve/cache-connector/builder/sql/dialect.h"

namespace internal::ruzovezu_vod::builder {

inline constexpr std::string_view kDialectName = "ydb";

// The settings of "ydb": the default dialect's, with backtick names and backslash escapes.
zeduve::cache_connector::builder::sql::DialectOptions DialectOptions();

// Registers "ydb". Called once at start, before any request; calling it again is harmless.
void RegisterDialect();

}  // namespace internal::ruzovezu_vod::builder
