// The catalog of YDB column types that ydb-lite understands.
//
// A column or expression type is a primitive YDB type, a Decimal(p,s) or the Null type, each
// optionally wrapped in Optional<...>. The module parses and prints YQL type texts and tells how
// a value of each type is kept in SQLite.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ydb/types.h"

namespace tools::ydb_lite {

// Primitive types, as the client library knows them.
using Prim = ydb::PrimitiveId;

// How values of a type are stored in SQLite. Dates and times are ISO texts so that they compare
// and sort like the values they stand for and can be compared with text literals. Decimals and
// Uint64 live in columns without affinity: a decimal is a double when 15 significant digits hold
// it exactly and its canonical text otherwise, a Uint64 beyond the Int64 range is its decimal
// text; so every value round-trips exactly while ordinary values still compare as numbers.
// Floats live there too: a REAL column writes integral values as integers, which turns -0.0 into
// 0, and NaN is the text kNanText (values.h). Writes convert what goes into them to doubles.
enum class Storage { kInteger, kText, kBlob };

struct Type {
  enum class Kind { kPrimitive, kDecimal, kNull };

  Kind kind = Kind::kPrimitive;
  Prim prim = Prim::kUtf8;
  int precision = 0;
  int scale = 0;
  bool optional = false;

  static Type Primitive(Prim p, bool optional = false) {
    return {Kind::kPrimitive, p, 0, 0, optional};
  }
  static Type Decimal(int precision, int scale, bool optional = false) {
    return {Kind::kDecimal, Prim::kDouble, precision, scale, optional};
  }
  static Type Null() { return {Kind::kNull, Prim::kUtf8, 0, 0, true}; }

  // Parses a YQL type text: "Int32", "int32", "Utf8?", "Optional<Decimal(22,9)>", "Text".
  // Returns nothing for unknown or unsupported types.
  static std::optional<Type> Parse(std::string_view text);

  // "Optional<Int32>" for a nullable Int32, "Decimal(22,9)" for a NOT NULL decimal.
  std::string Text() const;
  // The text without the Optional wrapper.
  std::string BaseText() const;

  Storage storage() const;
  Type AsOptional() const {
    Type t = *this;
    t.optional = true;
    return t;
  }
  Type AsRequired() const {
    Type t = *this;
    t.optional = kind == Kind::kNull;
    return t;
  }

  bool IsPrimitive(Prim p) const { return kind == Kind::kPrimitive && prim == p; }
  bool IsSignedInteger() const;
  bool IsUnsignedInteger() const;
  bool IsInteger() const { return IsSignedInteger() || IsUnsignedInteger(); }
  bool IsFloating() const;
  bool IsTextual() const;
  // Size in bits of an integer type, 0 for other types.
  int IntegerBits() const;

  bool operator==(const Type& other) const;
};

// The declared SQLite column type of a column of `type`: its storage affinity ("INTEGER",
// "TEXT" or "BLOB" for no affinity). The YDB type itself lives in the catalog, since
// names such as "Uint64" would give SQLite's affinity rules the wrong idea.
std::string DeclType(const Type& type);

}  // namespace tools::ydb_lite
