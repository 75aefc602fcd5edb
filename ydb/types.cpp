#include "ydb/types.h"

#include <fmt/format.h>

namespace ydb {

std::string PrimitiveName(PrimitiveId id) {
  switch (id) {
    case PrimitiveId::kBool:
      return "Bool";
    case PrimitiveId::kInt8:
      return "Int8";
    case PrimitiveId::kUint8:
      return "Uint8";
    case PrimitiveId::kInt16:
      return "Int16";
    case PrimitiveId::kUint16:
      return "Uint16";
    case PrimitiveId::kInt32:
      return "Int32";
    case PrimitiveId::kUint32:
      return "Uint32";
    case PrimitiveId::kInt64:
      return "Int64";
    case PrimitiveId::kUint64:
      return "Uint64";
    case PrimitiveId::kFloat:
      return "Float";
    case PrimitiveId::kDouble:
      return "Double";
    case PrimitiveId::kDate:
      return "Date";
    case PrimitiveId::kDatetime:
      return "Datetime";
    case PrimitiveId::kTimestamp:
      return "Timestamp";
    case PrimitiveId::kInterval:
      return "Interval";
    case PrimitiveId::kTzDate:
      return "TzDate";
    case PrimitiveId::kTzDatetime:
      return "TzDatetime";
    case PrimitiveId::kTzTimestamp:
      return "TzTimestamp";
    case PrimitiveId::kDate32:
      return "Date32";
    case PrimitiveId::kDatetime64:
      return "Datetime64";
    case PrimitiveId::kTimestamp64:
      return "Timestamp64";
    case PrimitiveId::kInterval64:
      return "Interval64";
    case PrimitiveId::kString:
      return "String";
    case PrimitiveId::kUtf8:
      return "Utf8";
    case PrimitiveId::kYson:
      return "Yson";
    case PrimitiveId::kJson:
      return "Json";
    case PrimitiveId::kUuid:
      return "Uuid";
    case PrimitiveId::kJsonDocument:
      return "JsonDocument";
    case PrimitiveId::kDyNumber:
      return "DyNumber";
  }
  return fmt::format("Unknown({})", static_cast<uint32_t>(id));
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

Type Type::Struct(std::vector<std::string> names, std::vector<Type> members) {
  Type t;
  t.kind_ = Kind::kStruct;
  t.names_ = std::move(names);
  t.children_ = std::move(members);
  return t;
}

Type Type::Dict(Type key, Type payload) {
  Type t;
  t.kind_ = Kind::kDict;
  t.children_.push_back(std::move(key));
  t.children_.push_back(std::move(payload));
  return t;
}

Type Type::Variant(Type underlying) {
  Type t;
  t.kind_ = Kind::kVariant;
  t.children_.push_back(std::move(underlying));
  return t;
}

Type Type::Tagged(std::string tag, Type item) {
  Type t;
  t.kind_ = Kind::kTagged;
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
  t.precision_ = oid;
  return t;
}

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

std::string joinMembers(const Type& s) {
  std::string out;
  for (size_t i = 0; i < s.elements().size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("'{}':{}", s.names()[i], s.elements()[i].Text());
  }
  return out;
}

}  // namespace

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
  return "Unknown";
}

bool operator==(const Type& a, const Type& b) {
  return a.kind_ == b.kind_ && a.primitive_ == b.primitive_ && a.precision_ == b.precision_ &&
         a.scale_ == b.scale_ && a.children_ == b.children_ && a.names_ == b.names_;
}

}  // namespace ydb
