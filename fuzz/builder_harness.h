// Fuzzing support for query building: random rule groups from bytes, and the check that every
// name and text in the SQL that comes out is quoted exactly where it should be.
//
// `DecodeCase` turns any byte string into a rule group in request form (names and values full of
// quotes, backticks, backslashes, line feeds, NUL and broken UTF-8), plus a dialect, options and
// a few members only code can set. `CheckCase` converts, builds and renders it, then reads the
// SQL back with an independent lexer: every quoted part must close, decode to one of the names or
// texts the input supplied, and leave nothing but keywords, numbers and punctuation outside the
// quotes. The libFuzzer entry point and the unit test over a fixed corpus share both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zeduve/cache-connector/builder/options.h"
#include "zeduve/cache-connector/common/rule.h"
#include "zeduve/tools/types/rule.h"

namespace fuzz {

// Members that only code can set, applied to one rule after conversion.
struct BuilderExtras {
  std::string alias;
  // Qualifier of the rule's first filter.
  std::string filter_table;
  // AggFN of the rule's first sort entry.
  std::string agg_fn;
  // Replaces the value of the rule's first filter (a typed list of texts or a Date).
  std::optional<zeduve::cache_connector::common::Value> value;
};

struct FuzzCase {
  std::string dialect;
  std::vector<zeduve::tools::types::Rule> rules;
  // Indexed like `rules`.
  std::vector<BuilderExtras> extras;
  bool parse_date_expr = false;
  bool count = false;
};

// Registers the dialects the cases use ("ydb" as the connector does, and a few others with the
// default settings). Call once before CheckCase.
void RegisterFuzzDialects();

// Any bytes give a case; the same bytes give the same case.
FuzzCase DecodeCase(std::span<const uint8_t> data);

// How far a case got; failures that are input faults (an empty group, a refused function name,
// an empty name, an object value) end it early without breaking an invariant.
enum class Outcome { kRefusedAtBuild, kRefusedAtRender, kRendered };

// Empty when every invariant holds, else a description of the first one broken together with the
// SQL text. `outcome`, when given, receives how far the case got; `sql`, the rendered text.
std::string CheckCase(const FuzzCase& fuzz_case, Outcome* outcome = nullptr,
                      std::string* sql = nullptr);

// Checks one SQL text alone: quoted parts closed, escapes well-formed, nothing outside quotes
// but keywords, numbers and punctuation. `backtick_names` selects the YQL reading (backtick
// names, backslash escapes) instead of the standard one (double-quoted names).
std::string CheckQuoting(const std::string& sql, bool backtick_names,
                         std::vector<std::string>* identifiers, std::vector<std::string>* texts);

}  // namespace fuzz
