/*
 * Builds type trees and renders them as YQL text. Each factory starts from a default Type, sets
 * its kind and fills only the fields that kind uses; nested types are stored as children by value,
 * so a tree owns all its parts. Text walks the tree recursively, with two helpers for
 * comma-separated lists, and equality compares trees field by field. Nothing here validates
 * arguments, so callers must pass shapes that fit the kind.
 */
#include "ydb/types.h"

#include <fmt/format.h>

namespace ydb {

// The array size is written out here and in the header. Too many entries fail to compile, but too
// few would leave zeroed ones with an empty name, so change the size along with the list.
const std::array<PrimitiveInfo, 29> kPrimitives = {{
    {PrimitiveId::kBool, "Bool"},
    {PrimitiveId::kInt8, "Int8"},
    {PrimitiveId::kUint8, "Uint8"},
    {PrimitiveId::kInt16, "Int16"},
    {PrimitiveId::kUint16, "Uint16"},
    {PrimitiveId::kInt32, "Int32"},
    {PrimitiveId::kUint32, "Uint32"},
    {PrimitiveId::kInt64, "Int64"},
    {PrimitiveId::kUint64, "Uint64"},
    {PrimitiveId::kFloat, "Float"},
    {PrimitiveId::kDouble, "Double"},
    {PrimitiveId::kDate, "Date"},
    {PrimitiveId::kDatetime, "Datetime"},
    {PrimitiveId::kTimestamp, "Timestamp"},
    {PrimitiveId::kInterval, "Interval"},
    {PrimitiveId::kTzDate, "TzDate"},
    {PrimitiveId::kTzDatetime, "TzDatetime"},
    {PrimitiveId::kTzTimestamp, "TzTimestamp"},
    {PrimitiveId::kDate32, "Date32"},
    {PrimitiveId::kDatetime64, "Datetime64"},
    {PrimitiveId::kTimestamp64, "Timestamp64"},
    {PrimitiveId::kInterval64, "Interval64"},
    {PrimitiveId::kString, "String"},
    {PrimitiveId::kUtf8, "Utf8"},
    {PrimitiveId::kYson, "Yson"},
    {PrimitiveId::kJson, "Json"},
    {PrimitiveId::kUuid, "Uuid"},
    {PrimitiveId::kJsonDocument, "JsonDocument"},
    {PrimitiveId::kDyNumber, "DyNumber"},
}};

// A linear search over the table. An id without an entry is printed in decimal, so 0x0010 gives
// "Unknown(16)".
std::string PrimitiveName(PrimitiveId id) {
  for (const auto& primitive : kPrimitives) {
    if (primitive.id == id) return std::string(primitive.name);
  }
  return fmt::format("Unknown({})", static_cast<uint32_t>(id));
}

bool IsSignedInteger(PrimitiveId id) {
  return id == PrimitiveId::kInt8 || id == PrimitiveId::kInt16 || id == PrimitiveId::kInt32 ||
         id == PrimitiveId::kInt64;
}

bool IsUnsignedInteger(PrimitiveId id) {
  return id == PrimitiveId::kUint8 || id == PrimitiveId::kUint16 || id == PrimitiveId::kUint32 ||
         id == PrimitiveId::kUint64;
}

Type Type::Primitive(PrimitiveId id) {
  Type t;
  t.kind_ = Kind::kPrimitive;
  t.primitive_ = id;
  return t;
}

Type Type::Decimal(uint32_t precision, uint32_t scale) {
  Type t;
  t.kind_ = Kind::kDecimal;
  t.precision_ = precision;
  t.scale_ = scale;
  return t;
}

Type Type::Optional(Type item) {
  Type t;
  t.kind_ = Kind::kOptional;
  t.children_.push_back(std::move(item));
  return t;
}

Type Type::List(Type item) {
  Type t;
  t.kind_ = Kind::kList;
  t.children_.push_back(std::move(item));
  return t;
}

Type Type::Tuple(std::vector<Type> elements) {
  Type t;
  t.kind_ = Kind::kTuple;
  t.children_ = std::move(elements);
  return t;
}

// Names and members are parallel lists: names[i] belongs to members[i]. Rendering indexes the
// names by member position, so there must be at least one name per member.
Type Type::Struct(std::vector<std::string> names, std::vector<Type> members) {
  Type t;
  t.kind_ = Kind::kStruct;
  t.names_ = std::move(names);
  t.children_ = std::move(members);
  return t;
}

// The order matters: item() reads the key from child 0 and payload() reads child 1.
Type Type::Dict(Type key, Type payload) {
  Type t;
  t.kind_ = Kind::kDict;
  t.children_.push_back(std::move(key));
  t.children_.push_back(std::move(payload));
  return t;
}

// The underlying type should be a Tuple or a Struct; its elements are the alternatives, and its
// kind decides how Text prints them.
Type Type::Variant(Type underlying) {
  Type t;
  t.kind_ = Kind::kVariant;
  t.children_.push_back(std::move(underlying));
  return t;
}

Type Type::Tagged(std::string tag, Type item) {
  Type t;
  t.kind_ = Kind::kTagged;
  // The tag has no field of its own; it is stored as the only entry of the names.
  t.names_.push_back(std::move(tag));
  t.children_.push_back(std::move(item));
  return t;
}

Type Type::Null() {
  Type t;
  t.kind_ = Kind::kNull;
  return t;
}

Type Type::EmptyList() {
  Type t;
  t.kind_ = Kind::kEmptyList;
  return t;
}

Type Type::EmptyDict() {
  Type t;
  t.kind_ = Kind::kEmptyDict;
  return t;
}

Type Type::Pg(uint32_t oid) {
  Type t;
  t.kind_ = Kind::kPg;
  // The oid shares the field used for decimal precision, and pg_oid() reads it back from there.
  // The kind tells which meaning applies.
  t.precision_ = oid;
  return t;
}

// Strips only the outer layers: Optional<Optional<Int32>> gives Int32, while List<Optional<Int32>>
// comes back unchanged. The result refers into this tree, so it must not outlive this object.
const Type& Type::Unwrapped() const {
  const Type* t = this;
  while (t->kind_ == Kind::kOptional) t = &t->children_[0];
  return *t;
}

namespace {

std::string joinTexts(const std::vector<Type>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ',';
    out += types[i].Text();
  }
  return out;
}

// Members Int32 and Utf8 named a and b give "'a':Int32,'b':Utf8". Names are put between the quotes
// as they are, without escaping.
std::string joinMembers(const Type& s) {
  std::string out;
  for (size_t i = 0; i < s.elements().size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("'{}':{}", s.names()[i], s.elements()[i].Text());
  }
  return out;
}

}  // namespace

// Recurses through the children, so the cost grows with the size of the tree. The text is built
// anew on each call.
std::string Type::Text() const {
  switch (kind_) {
    case Kind::kPrimitive:
      return PrimitiveName(primitive_);
    case Kind::kDecimal:
      return fmt::format("Decimal({},{})", precision_, scale_);
    case Kind::kOptional:
      return "Optional<" + item().Text() + ">";
    case Kind::kList:
      return "List<" + item().Text() + ">";
    case Kind::kTuple:
      return "Tuple<" + joinTexts(children_) + ">";
    case Kind::kStruct:
      return "Struct<" + joinMembers(*this) + ">";
    case Kind::kDict:
      // A dict whose payload is Void is how sets travel.
      if (payload().kind() == Kind::kVoid) return "Set<" + item().Text() + ">";
      return "Dict<" + item().Text() + "," + payload().Text() + ">";
    // The text leaves out the word Tuple or Struct; only the quoted member names tell the two
    // apart, as in "Variant<Int32,Utf8>" and "Variant<'a':Int32>".
    case Kind::kVariant:
      if (item().kind() == Kind::kStruct) return "Variant<" + joinMembers(item()) + ">";
      return "Variant<" + joinTexts(item().elements()) + ">";
    case Kind::kTagged:
      return "Tagged<" + item().Text() + ",'" + names_[0] + "'>";
    case Kind::kVoid:
      return "Void";
    case Kind::kNull:
      return "Null";
    case Kind::kEmptyList:
      return "EmptyList";
    case Kind::kEmptyDict:
      return "EmptyDict";
    case Kind::kPg:
      return fmt::format("PgType({})", precision_);
  }
  // Every enumerator has a case above, so this is reached only if the kind holds a value outside
  // the enum.
  return "Unknown";
}

// All fields are compared whatever the kind. This works because the factories leave unused fields
// at their defaults; a factory that put something in an unused field would make equal types
// differ. Struct members must match in name and order.
bool operator==(const Type& a, const Type& b) {
  return a.kind_ == b.kind_ && a.primitive_ == b.primitive_ && a.precision_ == b.precision_ &&
         a.scale_ == b.scale_ && a.children_ == b.children_ && a.names_ == b.names_;
}

}  // namespace ydb
