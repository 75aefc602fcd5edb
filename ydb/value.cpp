/*
 * Turns the payload stored in a Value into typed readings, text and destination variables, and
 * parses and prints Decimal and Uuid. Most accessors look only at which alternative the payload
 * holds and give zero or an empty result if it is another one, so they cannot report a wrong type
 * or a NULL. ToString and the Scan overloads therefore test for NULL and, except when copying into
 * a Value, look at the type before reading. Scan writes its destination only on success. The
 * integer overloads share scanInteger, which adds the range check.
 */
#include "ydb/value.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "base/civil_time.h"
#include "base/hex.h"

namespace ydb {
namespace {

using base::Error;
using base::Errorf;

// Standard to_string has no overload for __int128. Digits come out lowest first and the sign last,
// then the text is read backwards: -120 collects "021-" and returns "-120". Zero is handled up
// front because the loop would leave it empty.
std::string int128ToString(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (magnitude > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Exact up to n = 38, the largest power of ten that a signed 128-bit integer holds.
__int128 pow10(uint32_t n) {
  __int128 r = 1;
  for (uint32_t i = 0; i < n; ++i) r *= 10;
  return r;
}

// Gives null instead of throwing when another alternative is held, which is what lets accessors
// fall back to a default. The pointer leads into v and is good only while v keeps its payload.
template <class T>
const T* payloadAs(const Value& v) {
  return std::get_if<T>(&v.payload());
}

// The types Int64() reads: the signed integers, intervals and the wide dates (signed counts).
bool isSignedKind(PrimitiveId id) {
  switch (id) {
    case PrimitiveId::kInterval:
    case PrimitiveId::kInterval64:
    case PrimitiveId::kDate32:
    case PrimitiveId::kDatetime64:
    case PrimitiveId::kTimestamp64:
      return true;
    default:
      return IsSignedInteger(id);
  }
}

// The types Uint64() reads: the unsigned integers and the dates (unsigned counts).
bool isUnsignedKind(PrimitiveId id) {
  // The narrow dates count from 1970 upwards and so are unsigned; their wide twins go below zero
  // and belong to isSignedKind, which callers ask first.
  switch (id) {
    case PrimitiveId::kDate:
    case PrimitiveId::kDatetime:
    case PrimitiveId::kTimestamp:
      return true;
    default:
      return IsUnsignedInteger(id);
  }
}

// The types that Scan accepts for a std::string. Uuid and Decimal are absent because their payload
// is a 128-bit integer with destinations of its own.
bool isBytesKind(PrimitiveId id) {
  switch (id) {
    case PrimitiveId::kString:
    case PrimitiveId::kUtf8:
    case PrimitiveId::kYson:
    case PrimitiveId::kJson:
    case PrimitiveId::kJsonDocument:
    case PrimitiveId::kDyNumber:
    case PrimitiveId::kTzDate:
    case PrimitiveId::kTzDatetime:
    case PrimitiveId::kTzTimestamp:
      return true;
    default:
      return false;
  }
}

// Names the full type, Optional included, as in "cannot scan NULL of Optional<Int32> into int32".
Error nullInto(const Value& v, std::string_view what) {
  return Errorf("ydb: cannot scan NULL of {} into {}", v.type().Text(), what);
}

Error mismatch(const Value& v, std::string_view what) {
  return Errorf("ydb: cannot scan a value of {} into {}", v.type().Text(), what);
}

// The source type picks the accessor and the destination type picks the limits. The width of the
// source does not matter, only the number: an Int64 holding 300 fits an int16_t and fails for an
// int8_t.
template <class T>
Error scanInteger(const Value& v, T* out, std::string_view what) {
  if (v.IsNull()) return nullInto(v, what);
  const Type& t = v.type().Unwrapped();
  // Decides the kind first, since primitive() is only meaningful for a primitive type.
  if (t.kind() != Type::Kind::kPrimitive) return mismatch(v, what);
  if (isSignedKind(t.primitive())) {
    int64_t x = v.Int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return Errorf("ydb: value {} of {} does not fit {}", x, v.type().Text(), what);
      }
    } else {
      // The sign has to be tested before the cast: -1 would turn into 2^64 - 1 and pass the limit
      // of a uint64_t.
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) {
        return Errorf("ydb: value {} of {} does not fit {}", x, v.type().Text(), what);
      }
    }
    *out = static_cast<T>(x);
    return {};
  }
  if (isUnsignedKind(t.primitive())) {
    uint64_t x = v.Uint64();
    // An unsigned source needs no lower bound. The limit is cast so that both sides compare as
    // unsigned, for example against 127 for int8_t.
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Errorf("ydb: value {} of {} does not fit {}", x, v.type().Text(), what);
    }
    *out = static_cast<T>(x);
    return {};
  }
  return mismatch(v, what);
}

}  // namespace

std::string Decimal::ToString() const {
  // The special values are sorted out before any digits are made. They lie outside the finite
  // range, as 35 digits reach at most 10^35 - 1.
  const __int128 inf = pow10(35);
  if (unscaled == inf) return "inf";
  if (unscaled == -inf) return "-inf";
  // YDB writes NaN as 10^35 + 1 (negated for -NaN) and reads anything beyond ±10^35 as NaN.
  if (unscaled > inf || unscaled < -inf) return "nan";
  std::string digits = int128ToString(unscaled);
  bool negative = !digits.empty() && digits[0] == '-';
  // The sign is taken off so that the padding and the point below count digits only, and it is put
  // back at the end.
  if (negative) digits.erase(0, 1);
  // Characters, not texts, are inserted: g++ 12 at -O3 misreads a text insert into the same
  // string as an overlapping copy.
  if (scale > 0) {
    // Pads until one digit stands before the point. With scale 9 an unscaled 1 gets nine zeros,
    // "0000000001", and the point goes in after the first: "0.000000001".
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

// The special values need no branch, because strtod reads "inf", "-inf" and "nan" as ToString
// spells them.
double Decimal::ToDouble() const {
  // strtod rounds the exact decimal text correctly, which plain division would not.
  return std::strtod(ToString().c_str(), nullptr);
}

// Gathers all digits into one integer, ignoring the point, and then fills up the missing
// fractional places. Needs scale <= precision, as their difference is unsigned. The texts "inf"
// and "nan" that ToString can produce are rejected here.
base::Result<Decimal> Decimal::Parse(std::string_view text, uint32_t precision, uint32_t scale) {
  Decimal d{0, precision, scale};
  size_t i = 0;
  bool negative = false;
  // Steps over one sign of either kind, but only a minus sets the flag.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t int_digits = 0;
  uint32_t frac_digits = 0;
  bool seen_point = false;
  bool any = false;
  __int128 v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // A second point is not caught here and fails the digit test below.
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') return base::Fail(Errorf("ydb: bad decimal text {:?}", text));
    any = true;
    if (seen_point) {
      // Trailing zeros count too, so ten zeros after the point fail for a scale of 9.
      if (++frac_digits > scale) {
        return base::Fail(
            Errorf("ydb: decimal {} has more than {} fractional digits", text, scale));
      }
    } else if (v != 0 || c != '0') {
      // Leading zeros are not counted: "007" has one integer digit, "100" has three.
      ++int_digits;
    }
    v = v * 10 + (c - '0');
  }
  // Catches texts without a digit, such as an empty one, "-" or ".".
  if (!any) return base::Fail(Errorf("ydb: bad decimal text {:?}", text));
  if (int_digits > precision - scale) {
    return base::Fail(
        Errorf("ydb: decimal {} does not fit Decimal({},{})", text, precision, scale));
  }
  // The exponent cannot drop below zero, since the loop has already refused more than scale
  // fractional digits. For "1.5" at scale 9 this is 15 * 10^8.
  v *= pow10(scale - frac_digits);
  d.unscaled = negative ? -v : v;
  return d;
}

std::string Uuid::ToString(bool upper) const {
  const char* digits = upper ? base::kUpperHexDigits : base::kLowerHexDigits;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Groups of 4, 2, 2, 2 and 6 bytes: 32 digits and four dashes make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

base::Result<Uuid> Uuid::Parse(std::string_view text) {
  Uuid u;
  size_t n = 0;
  // The first digit of a pair waits here for its second; -1 means that none is waiting.
  int high = -1;
  for (char c : text) {
    // Dashes are skipped wherever they stand, so 32 digits without dashes parse as well.
    if (c == '-') continue;
    const int x = base::HexDigitValue(c);
    if (x < 0) return base::Fail(Errorf("ydb: bad UUID text {:?}", text));
    if (high < 0) {
      high = x;
      continue;
    }
    // Keeps a 17th byte from being written past the array.
    if (n >= 16) return base::Fail(Errorf("ydb: bad UUID text {:?}", text));
    u.bytes[n++] = static_cast<uint8_t>(high << 4 | x);
    high = -1;
  }
  // Needs exactly 16 full bytes; a digit still waiting means an odd number of them.
  if (n != 16 || high >= 0) return base::Fail(Errorf("ydb: bad UUID text {:?}", text));
  return u;
}

bool Uuid::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool Value::Bool() const {
  auto p = payloadAs<bool>(*this);
  return p ? *p : false;
}

// Reads unsigned payloads as well, so Time() and ToString() can use this one call for both Date
// and Date32.
int64_t Value::Int64() const {
  if (auto p = payloadAs<int64_t>(*this)) return *p;
  if (auto p = payloadAs<uint64_t>(*this)) return static_cast<int64_t>(*p);
  return 0;
}

// A negative signed payload would wrap around here; scanInteger avoids that by calling it for
// unsigned types only.
uint64_t Value::Uint64() const {
  if (auto p = payloadAs<uint64_t>(*this)) return *p;
  if (auto p = payloadAs<int64_t>(*this)) return static_cast<uint64_t>(*p);
  return 0;
}

double Value::Double() const {
  auto p = payloadAs<double>(*this);
  return p ? *p : 0;
}

// The fallback is static so that the returned reference stays valid. Otherwise the reference leads
// into this value and must not outlive it.
const std::string& Value::Bytes() const {
  static const std::string kEmpty;
  auto p = payloadAs<std::string>(*this);
  return p ? *p : kEmpty;
}

// The payload is only the unscaled integer; precision and scale come from the type.
Decimal Value::GetDecimal() const {
  const Type& t = type().Unwrapped();
  auto p = payloadAs<__int128>(*this);
  return Decimal{p ? *p : 0, t.precision(), t.scale()};
}

Uuid Value::GetUuid() const {
  Uuid u;
  if (auto p = payloadAs<__int128>(*this)) {
    auto x = static_cast<unsigned __int128>(*p);
    // The first byte of the text is the highest byte of the integer, so taking bytes off the low
    // end fills the array from the back.
    for (int i = 15; i >= 0; --i) {
      u.bytes[i] = static_cast<uint8_t>(x & 0xff);
      x >>= 8;
    }
  }
  return u;
}

base::Result<TimePoint> Value::Time() const {
  using std::chrono::microseconds;
  const Type& t = type().Unwrapped();
  constexpr int64_t kDay = 86400LL * 1000000;
  // Types that are not primitive take kBool, merely an id that ends up in the default branch. NULL
  // is not noticed here, so callers check IsNull() first.
  switch (t.kind() == Type::Kind::kPrimitive ? t.primitive() : PrimitiveId::kBool) {
    case PrimitiveId::kDate:
    case PrimitiveId::kDate32:
      return TimePoint(microseconds(Int64() * kDay));
    case PrimitiveId::kDatetime:
    case PrimitiveId::kDatetime64:
      return TimePoint(microseconds(Int64() * 1000000));
    case PrimitiveId::kTimestamp:
    case PrimitiveId::kTimestamp64:
      return TimePoint(microseconds(Int64()));
    default:
      return base::Fail(Errorf("ydb: {} is not a point in time", type().Text()));
  }
}

// Gives an empty list when there are no items, so test the size before indexing.
const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> kNone;
  auto p = payloadAs<std::vector<Value>>(*this);
  return p ? *p : kNone;
}

const Value::Pairs& Value::DictPairs() const {
  static const Pairs kNone;
  auto p = payloadAs<Pairs>(*this);
  return p ? *p : kNone;
}

std::string FormatDays(int64_t days) { return base::FormatDate(base::CivilFromDays(days)); }

std::string FormatMicros(int64_t micros) {
  constexpr int64_t kDay = 86400LL * 1000000;
  // Rounds down, which keeps the rest between 0 and a day for times before 1970. For -1 the day is
  // -1 and the rest 86399999999, which prints as 23:59:59.999999.
  const int64_t days = base::FloorDiv(micros, kDay);
  const int64_t rest = micros - days * kDay;
  const int64_t secs = rest / 1000000;
  const int64_t frac = rest % 1000000;
  std::string out =
      fmt::format("{}T{:02}:{:02}:{:02}", FormatDays(days), secs / 3600, secs / 60 % 60, secs % 60);
  // Six digits with leading zeros: 5 microseconds give ".000005".
  if (frac != 0) out += fmt::format(".{:06}", frac);
  return out + "Z";
}

std::string Value::ToString() const {
  if (null_) return "NULL";
  const Type& t = type().Unwrapped();
  switch (t.kind()) {
    case Type::Kind::kPrimitive:
      switch (t.primitive()) {
        case PrimitiveId::kBool:
          return Bool() ? "true" : "false";
        case PrimitiveId::kFloat:
        case PrimitiveId::kDouble:
          return fmt::format("{}", Double());
        case PrimitiveId::kDate:
        case PrimitiveId::kDate32:
          return FormatDays(Int64());
        case PrimitiveId::kDatetime:
        case PrimitiveId::kDatetime64:
          return FormatMicros(Int64() * 1000000);
        case PrimitiveId::kTimestamp:
        case PrimitiveId::kTimestamp64:
          return FormatMicros(Int64());
        case PrimitiveId::kUuid:
          return GetUuid().ToString();
        default:
          // Integers and intervals get here and print as plain counts; what is left prints its
          // stored bytes without quotes.
          if (isSignedKind(t.primitive())) return std::to_string(Int64());
          if (isUnsignedKind(t.primitive())) return std::to_string(Uint64());
          return Bytes();
      }
    case Type::Kind::kDecimal:
      return GetDecimal().ToString();
    case Type::Kind::kList:
    case Type::Kind::kTuple: {
      std::string out = "[";
      for (size_t i = 0; i < Items().size(); ++i) {
        if (i > 0) out += ',';
        out += Items()[i].ToString();
      }
      return out + "]";
    }
    case Type::Kind::kStruct: {
      std::string out = "{";
      // Bounded by both lists, so neither is indexed past its end if their lengths differ.
      for (size_t i = 0; i < Items().size() && i < t.names().size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("'{}':{}", t.names()[i], Items()[i].ToString());
      }
      return out + "}";
    }
    case Type::Kind::kDict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, payload] : DictPairs()) {
        if (!first) out += ',';
        first = false;
        out += key.ToString();
        // A Void payload marks a set, which prints its keys alone.
        if (t.payload().kind() != Type::Kind::kVoid) {
          out += ':';
          out += payload.ToString();
        }
      }
      return out + "}";
    }
    case Type::Kind::kVariant: {
      // The index is the label unless the variant is built over a Struct that has a name for it:
      // "{0:7}" against "{'a':7}".
      std::string label = std::to_string(variant_index_);
      if (t.item().kind() == Type::Kind::kStruct && variant_index_ < t.item().names().size()) {
        label = "'" + t.item().names()[variant_index_] + "'";
      }
      // Doubled braces are fmt's escape for a literal one.
      return fmt::format("{{{}:{}}}", label, Items().empty() ? "" : Items()[0].ToString());
    }
    case Type::Kind::kTagged:
    case Type::Kind::kOptional:
      // A NULL item prints "NULL" by itself, so the text does not tell an inner NULL from an outer
      // one.
      return Items().empty() ? "NULL" : Items()[0].ToString();
    case Type::Kind::kVoid:
      return "Void";
    case Type::Kind::kNull:
      return "NULL";
    case Type::Kind::kEmptyList:
      return "[]";
    case Type::Kind::kEmptyDict:
      return "{}";
    case Type::Kind::kPg:
      return Bytes();
  }
  // Reached only by a kind that has no case above.
  return "";
}

// NULL is tested first, as Bool() would give a plain false for a missing payload.
Error Scan(const Value& v, bool* out) {
  if (v.IsNull()) return nullInto(v, "bool");
  if (!v.type().Unwrapped().Is(PrimitiveId::kBool)) return mismatch(v, "bool");
  *out = v.Bool();
  return {};
}

Error Scan(const Value& v, int8_t* out) { return scanInteger(v, out, "int8"); }
Error Scan(const Value& v, int16_t* out) { return scanInteger(v, out, "int16"); }
Error Scan(const Value& v, int32_t* out) { return scanInteger(v, out, "int32"); }
Error Scan(const Value& v, int64_t* out) { return scanInteger(v, out, "int64"); }
Error Scan(const Value& v, uint8_t* out) { return scanInteger(v, out, "uint8"); }
Error Scan(const Value& v, uint16_t* out) { return scanInteger(v, out, "uint16"); }
Error Scan(const Value& v, uint32_t* out) { return scanInteger(v, out, "uint32"); }
Error Scan(const Value& v, uint64_t* out) { return scanInteger(v, out, "uint64"); }

// Accepts Float too, because every float is exact as a double.
Error Scan(const Value& v, double* out) {
  if (v.IsNull()) return nullInto(v, "double");
  const Type& t = v.type().Unwrapped();
  if (!t.Is(PrimitiveId::kFloat) && !t.Is(PrimitiveId::kDouble)) return mismatch(v, "double");
  *out = v.Double();
  return {};
}

// Takes Float only; a Double could lose digits in the narrowing.
Error Scan(const Value& v, float* out) {
  if (v.IsNull()) return nullInto(v, "float");
  if (!v.type().Unwrapped().Is(PrimitiveId::kFloat)) return mismatch(v, "float");
  *out = static_cast<float>(v.Double());
  return {};
}

// Only types kept as bytes are accepted, so numbers, dates and Uuid fail here rather than being
// formatted.
Error Scan(const Value& v, std::string* out) {
  if (v.IsNull()) return nullInto(v, "string");
  const Type& t = v.type().Unwrapped();
  if (t.kind() != Type::Kind::kPrimitive || !isBytesKind(t.primitive())) {
    return mismatch(v, "string");
  }
  *out = v.Bytes();
  return {};
}

Error Scan(const Value& v, Decimal* out) {
  if (v.IsNull()) return nullInto(v, "decimal");
  if (v.type().Unwrapped().kind() != Type::Kind::kDecimal) return mismatch(v, "decimal");
  *out = v.GetDecimal();
  return {};
}

Error Scan(const Value& v, Uuid* out) {
  if (v.IsNull()) return nullInto(v, "uuid");
  if (!v.type().Unwrapped().Is(PrimitiveId::kUuid)) return mismatch(v, "uuid");
  *out = v.GetUuid();
  return {};
}

Error Scan(const Value& v, TimePoint* out) {
  if (v.IsNull()) return nullInto(v, "time point");
  // Time() itself knows which types are points in time; its error is replaced so that the message
  // names the destination as in the other overloads.
  auto t = v.Time();
  if (!t) return mismatch(v, "time point");
  *out = *t;
  return {};
}

// Both interval types count microseconds, so no scaling is needed.
Error Scan(const Value& v, std::chrono::microseconds* out) {
  if (v.IsNull()) return nullInto(v, "interval");
  const Type& t = v.type().Unwrapped();
  if (!t.Is(PrimitiveId::kInterval) && !t.Is(PrimitiveId::kInterval64)) {
    return mismatch(v, "interval");
  }
  *out = v.Interval();
  return {};
}

// Cannot fail: a NULL is copied as a NULL, together with its type.
Error Scan(const Value& v, Value* out) {
  *out = v;
  return {};
}

}  // namespace ydb
