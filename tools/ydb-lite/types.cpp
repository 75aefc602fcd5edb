/*
 * Turns YQL type texts into Type values and back, and derives from a Type how its values are kept
 * in SQLite. Parse peels optional wrappers by calling itself, then tries Null, Decimal and last
 * the primitive names with their aliases; Text and BaseText print one canonical spelling. The
 * predicates look at kind before prim, because prim holds a mere filler for decimals and Null.
 * storage() builds on them, and DeclType turns its answer into a column declaration.
 */
#include "tools/ydb-lite/types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>
#include <utility>

namespace tools::ydb_lite {
namespace {

// Other names YQL accepts for primitive types.
constexpr std::array<ydb::PrimitiveInfo, 4> kAliases{{
    {Prim::kUtf8, "Text"},
    {Prim::kString, "Bytes"},
    {Prim::kInt32, "Int"},
    {Prim::kUint32, "Uint"},
}};

// The size check must come first, since std::equal reads as many characters from b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative char values, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parseInt(std::string_view s) {
  s = trim(s);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses leftovers such as the "x" of "5x"; an empty text already fails with an
  // error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Type> Type::Parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (text.back() == '?') {
    auto inner = Parse(text.substr(0, text.size() - 1));
    if (!inner) return std::nullopt;
    return inner->AsOptional();
  }
  // "Optional<" has 9 characters and ">" one more, so a size above 10 leaves at least one for the
  // inner type. "Optional<Int32>" has 15, and substr(9, 5) yields "Int32".
  if (text.size() > 10 && equalsIgnoreCase(text.substr(0, 9), "Optional<") && text.back() == '>') {
    auto inner = Parse(text.substr(9, text.size() - 10));
    if (!inner) return std::nullopt;
    return inner->AsOptional();
  }
  if (equalsIgnoreCase(text, "Null")) return Null();
  auto paren = text.find('(');
  if (paren != std::string_view::npos) {
    if (!equalsIgnoreCase(trim(text.substr(0, paren)), "Decimal") || text.back() != ')') {
      return std::nullopt;
    }
    // The text ends in ')' after the '(' at paren, so the length cannot wrap below zero. For
    // "Decimal(22,9)" paren is 7 and the size 13, which leaves the 4 characters "22,9".
    auto args = text.substr(paren + 1, text.size() - paren - 2);
    auto comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto precision = parseInt(args.substr(0, comma));
    auto scale = parseInt(args.substr(comma + 1));
    if (!precision || !scale || *precision < 1 || *precision > 35 || *scale < 0 ||
        *scale > *precision) {
      return std::nullopt;
    }
    return Decimal(*precision, *scale);
  }
  for (const auto& names : {std::span<const ydb::PrimitiveInfo>(ydb::kPrimitives),
                            std::span<const ydb::PrimitiveInfo>(kAliases)}) {
    for (const auto& named : names) {
      // An alias yields just the id, so its spelling is lost: "Text" prints as "Utf8" later.
      if (equalsIgnoreCase(named.name, text)) return Primitive(named.id);
    }
  }
  return std::nullopt;
}

std::string Type::BaseText() const {
  switch (kind) {
    case Kind::kNull:
      return "Null";
    case Kind::kDecimal:
      return "Decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
    case Kind::kPrimitive:
      break;
  }
  return ydb::PrimitiveName(prim);
}

std::string Type::Text() const {
  // Null is optional by construction but prints bare, without the wrapper.
  if (optional && kind != Kind::kNull) return "Optional<" + BaseText() + ">";
  return BaseText();
}

Storage Type::storage() const {
  // Uint64 has to be caught before the IsInteger test below, which would send it to an INTEGER
  // column.
  if (kind == Kind::kDecimal || IsPrimitive(Prim::kUint64) || IsFloating()) return Storage::kBlob;
  if (kind == Kind::kNull) return Storage::kText;
  // Comparing prim directly is valid from here on, as decimals and Null have returned above.
  if (IsInteger() || prim == Prim::kBool || prim == Prim::kInterval || prim == Prim::kInterval64) {
    return Storage::kInteger;
  }
  if (prim == Prim::kString || prim == Prim::kYson) return Storage::kBlob;
  return Storage::kText;
}

bool Type::IsSignedInteger() const {
  return kind == Kind::kPrimitive && ydb::IsSignedInteger(prim);
}

bool Type::IsUnsignedInteger() const {
  return kind == Kind::kPrimitive && ydb::IsUnsignedInteger(prim);
}

bool Type::IsFloating() const {
  return kind == Kind::kPrimitive && (prim == Prim::kFloat || prim == Prim::kDouble);
}

bool Type::IsTextual() const {
  return kind == Kind::kPrimitive &&
         (prim == Prim::kString || prim == Prim::kUtf8 || prim == Prim::kJson ||
          prim == Prim::kJsonDocument || prim == Prim::kYson);
}

int Type::IntegerBits() const {
  if (kind != Kind::kPrimitive) return 0;
  switch (prim) {
    case Prim::kInt8:
    case Prim::kUint8:
      return 8;
    case Prim::kInt16:
    case Prim::kUint16:
      return 16;
    case Prim::kInt32:
    case Prim::kUint32:
      return 32;
    case Prim::kInt64:
    case Prim::kUint64:
      return 64;
    default:
      return 0;
  }
}

bool Type::operator==(const Type& other) const {
  if (kind != other.kind || optional != other.optional) return false;
  if (kind == Kind::kDecimal) return precision == other.precision && scale == other.scale;
  // Null types are equal whatever their prim says; only primitives compare it.
  return kind == Kind::kNull || prim == other.prim;
}

std::string DeclType(const Type& type) {
  switch (type.storage()) {
    case Storage::kInteger:
      return "INTEGER";
    case Storage::kText:
      return "TEXT";
    case Storage::kBlob:
      break;
  }
  return "BLOB";
}

}  // namespace tools::ydb_lite
