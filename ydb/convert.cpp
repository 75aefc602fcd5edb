// Wire messages <-> client types, and the parts every RPC shares.
#include <fmt/format.h>

#include "ydb/detail.h"

namespace ydb::detail {
namespace {

// Byte 0 of the wire is the lowest byte of `low`, and the result holds the canonical text order
// with its first byte on top. Example: low = 0x6677445500112233 gives b = 33 22 11 00 55 44 77 66,
// which is reordered to 00112233-4455-6677, the upper half of the result. The last eight bytes
// keep their order.
__int128 uuidFromHalves(uint64_t low, uint64_t high) {
  // The wire keeps the "bytes_le" layout: the first three groups byte-reversed.
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(low >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  const uint8_t canonical[16] = {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
                                 b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
  // Built unsigned, so that shifting bytes up to the top bit is well defined; a UUID whose first
  // byte is 0x80 or more comes out as a negative __int128.
  unsigned __int128 x = 0;
  for (uint8_t byte : canonical) x = x << 8 | byte;
  return static_cast<__int128>(x);
}

// `high` is widened before the shift, because shifting a 64-bit value by 64 is undefined. The
// halves form one two's complement number: both all ones give -1.
__int128 int128FromHalves(uint64_t low, uint64_t high) {
  return static_cast<__int128>(static_cast<unsigned __int128>(high) << 64 | low);
}

// Narrow integers widen to 64 bits and floats to double, so the payload has fewer alternatives
// than the wire. The wire case picks the alternative; `t` matters just for the 128-bit case.
Value::Payload scalarPayload(const Type& t, const Ydb::Value& v) {
  switch (v.value_case()) {
    case Ydb::Value::kBoolValue:
      return v.bool_value();
    case Ydb::Value::kInt32Value:
      return static_cast<int64_t>(v.int32_value());
    case Ydb::Value::kUint32Value:
      return static_cast<uint64_t>(v.uint32_value());
    case Ydb::Value::kInt64Value:
      return static_cast<int64_t>(v.int64_value());
    case Ydb::Value::kUint64Value:
      return static_cast<uint64_t>(v.uint64_value());
    case Ydb::Value::kFloatValue:
      return static_cast<double>(v.float_value());
    case Ydb::Value::kDoubleValue:
      return v.double_value();
    case Ydb::Value::kBytesValue:
      return v.bytes_value();
    case Ydb::Value::kTextValue:
      return v.text_value();
    case Ydb::Value::kLow128:
      // UUIDs and decimals arrive in the same pair of fields, so the declared type alone tells
      // them apart. A decimal stays an unscaled integer here: 1.5 with scale 9 is 1500000000.
      if (t.Is(PrimitiveId::kUuid)) return uuidFromHalves(v.low_128(), v.high_128());
      return int128FromHalves(v.low_128(), v.high_128());
    // Also taken for a null flag: the caller decides whether an empty payload means NULL.
    default:
      return std::monostate{};
  }
}

// Sets `payload` to the scalar of `v`, as scalarPayload does; text goes into the string the
// payload already holds, reusing its buffer.
void assignScalar(const Type& t, const Ydb::Value& v, Value::Payload& payload) {
  const std::string* text = v.value_case() == Ydb::Value::kBytesValue  ? &v.bytes_value()
                            : v.value_case() == Ydb::Value::kTextValue ? &v.text_value()
                                                                       : nullptr;
  // Null when the payload holds another alternative, for instance after a NULL in the previous
  // row; the payload is then replaced as a whole.
  auto* held = std::get_if<std::string>(&payload);
  if (text != nullptr && held != nullptr) {
    held->assign(*text);
  } else {
    payload = scalarPayload(t, v);
  }
}

}  // namespace

// Overwrites the private fields of an existing Value in place. `type` is the full column type that
// the value keeps, while `scalar` is the same type without its Optional and steers the decoding.
struct ValueAccess {
  static void Scalar(const std::shared_ptr<const Type>& type, const Type& scalar,
                     const Ydb::Value& v, Value& out) {
    // Rows of one column share a type pointer, so the comparison spares a reference count update
    // per value.
    if (out.type_ != type) out.type_ = type;
    // `out` may still hold the previous value, so the index and the null mark are set on every
    // path.
    out.variant_index_ = 0;
    // A null flag under a type that is not Optional leaves an empty payload that is not marked
    // null, just as ValueFromProto does.
    out.null_ = v.value_case() == Ydb::Value::kNullFlagValue && type->IsOptional();
    if (out.null_) {
      out.payload_.emplace<std::monostate>();
    } else {
      assignScalar(scalar, v, out.payload_);
    }
  }
};

// Decodes into an existing Value so that a loop over rows can reuse its string buffer. The outcome
// matches ValueFromProto, which handles whatever is not a plain scalar.
void ReadValue(const std::shared_ptr<const Type>& type, const Ydb::Value& v, Value& out) {
  const Type& t = *type;
  // Strips one level only: for Optional<Optional<T>> `inner` is still an Optional, so the value
  // takes the general path below.
  const Type& inner = t.IsOptional() ? t.item() : t;
  const bool scalar =
      inner.kind() == Type::Kind::kPrimitive || inner.kind() == Type::Kind::kDecimal;
  // What ValueFromProto decodes as a scalar: a plain one, or one in a single Optional.
  if (scalar && v.value_case() != Ydb::Value::kNestedValue) {
    ValueAccess::Scalar(type, inner, v, out);
    return;
  }
  out = ValueFromProto(type, v);
}

Type TypeFromProto(const Ydb::Type& type) {
  switch (type.type_case()) {
    case Ydb::Type::kTypeId:
      return Type::Primitive(static_cast<PrimitiveId>(type.type_id()));
    case Ydb::Type::kDecimalType:
      return Type::Decimal(type.decimal_type().precision(), type.decimal_type().scale());
    case Ydb::Type::kOptionalType:
      return Type::Optional(TypeFromProto(type.optional_type().item()));
    case Ydb::Type::kListType:
      return Type::List(TypeFromProto(type.list_type().item()));
    case Ydb::Type::kTupleType: {
      std::vector<Type> elements;
      for (const auto& e : type.tuple_type().elements()) elements.push_back(TypeFromProto(e));
      return Type::Tuple(std::move(elements));
    }
    case Ydb::Type::kStructType: {
      std::vector<std::string> names;
      std::vector<Type> members;
      // Names and member types are filled in step, so that index i means the same member in both.
      for (const auto& m : type.struct_type().members()) {
        names.push_back(m.name());
        members.push_back(TypeFromProto(m.type()));
      }
      return Type::Struct(std::move(names), std::move(members));
    }
    case Ydb::Type::kDictType:
      return Type::Dict(TypeFromProto(type.dict_type().key()),
                        TypeFromProto(type.dict_type().payload()));
    case Ydb::Type::kVariantType: {
      const auto& v = type.variant_type();
      // A variant lists its alternatives as either a struct or a tuple. Wrapping them in an
      // ordinary type lets the recursion decode them, and ValueFromProto later picks an
      // alternative by index from that type's elements.
      Ydb::Type underlying;
      if (v.has_struct_items()) {
        *underlying.mutable_struct_type() = v.struct_items();
      } else {
        *underlying.mutable_tuple_type() = v.tuple_items();
      }
      return Type::Variant(TypeFromProto(underlying));
    }
    case Ydb::Type::kTaggedType:
      return Type::Tagged(type.tagged_type().tag(), TypeFromProto(type.tagged_type().type()));
    case Ydb::Type::kVoidType:
      return Type::Void();
    case Ydb::Type::kNullType:
      return Type::Null();
    case Ydb::Type::kEmptyListType:
      return Type::EmptyList();
    case Ydb::Type::kEmptyDictType:
      return Type::EmptyDict();
    case Ydb::Type::kPgType:
      return Type::Pg(type.pg_type().oid());
    default:
      return Type::Void();
  }
}

// Decodes recursively along the type, not the message: the type says how to read the items, pairs
// or nested value.
Value ValueFromProto(const std::shared_ptr<const Type>& type, const Ydb::Value& v) {
  const Type& t = *type;
  // A child type lives inside the column's immutable type tree: share that tree's ownership
  // instead of copying the subtree for every value of every row.
  auto child = [&type](const Type& c) { return std::shared_ptr<const Type>(type, &c); };
  switch (t.kind()) {
    case Type::Kind::kOptional: {
      if (v.value_case() == Ydb::Value::kNullFlagValue) return Value(type, std::monostate{}, true);
      // For Optional<Optional<Int32>>, a null flag was already answered above as an outer NULL; a
      // nested null flag becomes one item that is NULL, and a nested 5 becomes one item holding 5.
      if (t.item().kind() == Type::Kind::kOptional || v.value_case() == Ydb::Value::kNestedValue) {
        // Optional<Optional<T>> keeps the inner level as an item, so its NULL stays visible.
        const Ydb::Value& inner = v.value_case() == Ydb::Value::kNestedValue ? v.nested_value() : v;
        return Value(type, std::vector<Value>{ValueFromProto(child(t.item()), inner)});
      }
      const Type& base = t.item();
      if (base.kind() == Type::Kind::kPrimitive || base.kind() == Type::Kind::kDecimal) {
        return Value(type, scalarPayload(base, v));
      }
      // Containers inside an Optional: decode with the inner type, keep the outer type.
      Value inner = ValueFromProto(child(base), v);
      // Read before the payload is moved out of `inner`.
      const uint32_t index = inner.VariantIndex();
      return Value(type, std::move(inner).TakePayload(), false, index);
    }
    case Type::Kind::kPrimitive:
    case Type::Kind::kDecimal:
      return Value(type, scalarPayload(t, v));
    case Type::Kind::kList: {
      auto item = child(t.item());
      std::vector<Value> items;
      items.reserve(v.items_size());
      for (const auto& i : v.items()) items.push_back(ValueFromProto(item, i));
      return Value(type, std::move(items));
    }
    case Type::Kind::kTuple:
    case Type::Kind::kStruct: {
      std::vector<Value> items;
      // Members match by position, and the shorter side ends the loop: two items for a type of
      // three elements give two values.
      for (int i = 0; i < v.items_size() && i < static_cast<int>(t.elements().size()); ++i) {
        items.push_back(ValueFromProto(child(t.elements()[i]), v.items(i)));
      }
      return Value(type, std::move(items));
    }
    case Type::Kind::kDict: {
      auto key = child(t.item());
      auto payload = child(t.payload());
      Value::Pairs pairs;
      for (const auto& p : v.pairs()) {
        pairs.emplace_back(ValueFromProto(key, p.key()), ValueFromProto(payload, p.payload()));
      }
      return Value(type, std::move(pairs));
    }
    case Type::Kind::kVariant: {
      uint32_t index = v.variant_index();
      const auto& alternatives = t.item().elements();
      // An index past the alternatives has no type to decode with, so the value keeps the index
      // with an empty payload and is not marked null.
      if (index >= alternatives.size()) return Value(type, std::monostate{}, false, index);
      return Value(type,
                   std::vector<Value>{ValueFromProto(child(alternatives[index]), v.nested_value())},
                   false, index);
    }
    case Type::Kind::kTagged:
      // The tag adds no level on the wire, so the same message is decoded again with the inner
      // type; the result does gain a level, as a single item.
      return Value(type, std::vector<Value>{ValueFromProto(child(t.item()), v)});
    case Type::Kind::kNull:
      return Value(type, std::monostate{}, true);
    case Type::Kind::kPg:
      // Pg values can be NULL without an Optional around them.
      if (v.value_case() == Ydb::Value::kNullFlagValue) return Value(type, std::monostate{}, true);
      return Value(type, scalarPayload(t, v));
    default:
      return Value(type, std::monostate{});
  }
}

// Each column gets one shared type tree, which its values point into instead of copying.
std::vector<Column> ColumnsFromProto(
    const google::protobuf::RepeatedPtrField<Ydb::Column>& columns) {
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    out.push_back(Column{c.name(), std::make_shared<const Type>(TypeFromProto(c.type()))});
  }
  return out;
}

base::Error StatusFailure(
    int32_t status, const google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>& issues) {
  if (status == static_cast<int32_t>(Status::kSuccess)) return {};
  OperationError op{status, {}};
  // Nested issues hold the detail; flatten them depth first.
  std::function<void(const google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>&)> add =
      [&](const auto& list) {
        // A parent comes before its children: A with children B (holding C) and D gives A, B, C,
        // D.
        for (const auto& issue : list) {
          if (!issue.message().empty()) {
            op.issues.push_back(Issue{issue.message(), issue.issue_code(), issue.severity()});
          }
          // Outside the check above, so an issue without a message still passes on its children.
          add(issue.issues());
        }
      };
  add(issues);
  return base::Error::Typed(std::move(op));
}

// Readiness comes first, since the status of an unfinished operation is not yet its outcome.
base::Error OperationFailure(const Ydb::Operations::Operation& op) {
  if (!op.ready()) return base::Errorf("ydb: operation {} is not ready", op.id());
  return StatusFailure(op.status(), op.issues());
}

void FillOperationParams(const DriverCore& core, const base::Context& ctx,
                         Ydb::Operations::OperationParams* params) {
  params->set_operation_mode(Ydb::Operations::OperationParams::SYNC);
  auto timeout = core.config.operation_timeout;
  // A timeout in the context replaces the configured one, even when it is zero, which leaves the
  // field unset below.
  if (auto from_ctx = ctx.Value(kOperationTimeoutKey)) timeout = *from_ctx;
  auto set = [](google::protobuf::Duration* d, std::chrono::milliseconds ms) {
    // 1500 ms becomes 1 second and 500000000 nanoseconds.
    d->set_seconds(ms.count() / 1000);
    d->set_nanos(static_cast<int32_t>(ms.count() % 1000 * 1000000));
  };
  if (timeout.count() > 0) set(params->mutable_operation_timeout(), timeout);
  if (core.config.cancel_after.count() > 0) {
    set(params->mutable_cancel_after(), core.config.cancel_after);
  }
}

// Carries the deadline over as time left, because the context's clock and the system clock gRPC is
// given here need not share an epoch. A deadline already past stays in the past.
void SetDeadline(grpc::ClientContext& grpc, const base::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - base::Clock::now();
    grpc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

base::Error TransportFailure(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::Error::Typed(
      TransportError{static_cast<int>(status.error_code()), status.error_message()});
}

// Returns the error unchanged and, on the way, marks the driver core broken when the error casts
// doubt on the connection or the credentials. The mark is only set here, not cleared.
base::Error DriverCore::Note(base::Error err) {
  if (const auto* transport = base::As<TransportError>(err)) {
    // Codes of a connection that failed or a server that refused the caller; a deadline or a
    // cancellation says nothing about the connection.
    const int code = transport->code;
    // gRPC's UNKNOWN, INTERNAL, UNAVAILABLE and UNAUTHENTICATED.
    if (code == 2 || code == 13 || code == 14 || code == 16) broken = true;
  } else if (const auto* operation = base::As<OperationError>(err);
             operation && operation->Is(Status::kUnauthorized)) {
    broken = true;
  }
  return err;
}

// Prepares the client context and must run before the RPC begins, as metadata and deadline have to
// be in place by then. `token_ctx` bounds obtaining the token, while the call's own context bounds
// the RPC.
base::Error Call::Start(const base::Context& token_ctx) {
  if (auto err = ctx_.Err()) return err;
  if (core_.closed.load()) return base::Errorf("ydb: driver is closed");
  grpc_.AddMetadata("x-ydb-database", core_.address.database);
  grpc_.AddMetadata("x-ydb-sdk-build-info", "ruzovezu-vod-ydb/1");
  if (core_.tokens) {
    auto token = core_.tokens->Token(token_ctx);
    // Passed through Note, so a failure to get a token can mark the core broken too.
    if (!token) return core_.Note(token.error());
    grpc_.AddMetadata("x-ydb-auth-ticket", *token);
  }
  SetDeadline(grpc_, ctx_);
  // The callback captures `this`, so the Call must stay at its address while the registration
  // lives.
  cancel_ = ctx_.OnDone([this] { grpc_.TryCancel(); });
  return {};
}

// Success wins even if the context has ended meanwhile. An error of the context returns without
// Note, so a cancelled call does not mark the core broken whatever status gRPC gave.
base::Error Call::Finish(const grpc::Status& status) const {
  if (status.ok()) return {};
  // A call ended by its context reports the context's own error.
  if (auto err = ctx_.Err()) return err;
  return core_.Note(TransportFailure(status));
}

}  // namespace ydb::detail
