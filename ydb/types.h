// YDB types as the client sees them: a small immutable tree built from the wire form of a
// column's type, with the YQL type text that the SQL handle and table descriptions report
// ("Optional<Int32>", "Decimal(22,9)", "List<Utf8>", "Struct<'a':Int32,'b':Utf8>").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ydb {

// Primitive type ids, numerically equal to those of the wire protocol.
enum class PrimitiveId : uint32_t {
  kBool = 0x0006,
  kInt8 = 0x0007,
  kUint8 = 0x0005,
  kInt16 = 0x0008,
  kUint16 = 0x0009,
  kInt32 = 0x0001,
  kUint32 = 0x0002,
  kInt64 = 0x0003,
  kUint64 = 0x0004,
  kFloat = 0x0021,
  kDouble = 0x0020,
  kDate = 0x0030,
  kDatetime = 0x0031,
  kTimestamp = 0x0032,
  kInterval = 0x0033,
  kTzDate = 0x0034,
  kTzDatetime = 0x0035,
  kTzTimestamp = 0x0036,
  kDate32 = 0x0040,
  kDatetime64 = 0x0041,
  kTimestamp64 = 0x0042,
  kInterval64 = 0x0043,
  kString = 0x1001,
  kUtf8 = 0x1200,
  kYson = 0x1201,
  kJson = 0x1202,
  kUuid = 0x1203,
  kJsonDocument = 0x1204,
  kDyNumber = 0x1302,
};

struct PrimitiveInfo {
  PrimitiveId id;
  std::string_view name;  // as YQL spells it: "Int32", "Timestamp64"
};

// Every primitive type above, in the order declared.
extern const std::array<PrimitiveInfo, 29> kPrimitives;

// The YQL name of a primitive type; "Unknown(<id>)" for ids this client does not know.
std::string PrimitiveName(PrimitiveId id);

// The integer types: Int8, Int16, Int32, Int64 are signed; Uint8, Uint16, Uint32, Uint64 are not.
bool IsSignedInteger(PrimitiveId id);
bool IsUnsignedInteger(PrimitiveId id);

class Type {
 public:
  enum class Kind {
    kPrimitive,
    kDecimal,
    kOptional,
    kList,
    kTuple,
    kStruct,
    kDict,
    kVariant,  // over a tuple or a struct: item() is that tuple or struct type
    kTagged,
    kVoid,
    kNull,
    kEmptyList,
    kEmptyDict,
    kPg,
  };

  Type() = default;  // Void

  static Type Primitive(PrimitiveId id);
  static Type Decimal(uint32_t precision, uint32_t scale);
  static Type Optional(Type item);
  static Type List(Type item);
  static Type Tuple(std::vector<Type> elements);
  static Type Struct(std::vector<std::string> names, std::vector<Type> members);
  static Type Dict(Type key, Type payload);
  static Type Variant(Type underlying);
  static Type Tagged(std::string tag, Type item);
  static Type Void() { return Type(); }
  static Type Null();
  static Type EmptyList();
  static Type EmptyDict();
  static Type Pg(uint32_t oid);

  Kind kind() const { return kind_; }
  PrimitiveId primitive() const { return primitive_; }
  uint32_t precision() const { return precision_; }
  uint32_t scale() const { return scale_; }
  uint32_t pg_oid() const { return precision_; }
  // Item of Optional, List, Tagged and Variant; key of Dict.
  const Type& item() const { return children_.at(0); }
  // Payload of Dict.
  const Type& payload() const { return children_.at(1); }
  // Elements of Tuple, members of Struct.
  const std::vector<Type>& elements() const { return children_; }
  // Member names of Struct; the tag of Tagged is names()[0].
  const std::vector<std::string>& names() const { return names_; }

  bool IsOptional() const { return kind_ == Kind::kOptional; }
  bool Is(PrimitiveId id) const { return kind_ == Kind::kPrimitive && primitive_ == id; }
  // The type with every Optional wrapper removed.
  const Type& Unwrapped() const;

  // The YQL type text, without spaces.
  std::string Text() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  Kind kind_ = Kind::kVoid;
  PrimitiveId primitive_ = PrimitiveId::kBool;
  uint32_t precision_ = 0;
  uint32_t scale_ = 0;
  std::vector<Type> children_;
  std::vector<std::string> names_;
};

}  // namespace ydb
