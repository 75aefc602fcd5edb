// Fuzzing support for the connector API's request bodies: any bytes become one request record's
// JSON body, which goes through what a handler does with it before any YDB call: decoding into
// the record by member name, sanitising, validating, and for rule groups the conversion, the
// aggregate builder with its filter values and the rendering in the YDB dialect.
//
// `CheckRequest` fails only on a broken invariant: a decoding or validation failure without a
// text, or SQL whose quoting the builder harness's lexer refuses. The libFuzzer entry point and
// the unit test over the corpus in fuzz/request_corpus share it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

// The first byte picks the record (connect, get-columns, load-data, get-rows, get-dsn, aggregate,
// count-aggregate, table-list); the rest is the body. Call RegisterFuzzDialects (builder_harness.h)
// once before. Empty when every invariant holds, else a description of the first one broken.
std::string CheckRequest(std::span<const uint8_t> data);

}  // namespace fuzz
