/*
 * Translates between this client's values and those of rabbitmq-c. EncodedTable builds wire
 * entries that borrow the bytes of the Table they come from, while decodeTable goes the other way
 * and copies keys and texts, so its result does not depend on the library's buffers. The two error
 * helpers turn a broker close and a library status code into a base::Error.
 */
#include "zeduve/tools/rabbitmq/amqp_coding.h"

#include <type_traits>
#include <variant>

namespace zeduve::tools::rabbitmq::detail {

// The reply text is copied by textOf, so the error outlives the frame it was read from. Code 404
// with the text NOT_FOUND reads: Exception (404) Reason: "NOT_FOUND".
base::Error serverError(uint16_t code, amqp_bytes_t text) {
  return base::Errorf("Exception ({}) Reason: \"{}\"", code, textOf(text));
}

base::Error libraryError(int status) {
  return base::Errorf("amqp: {}", amqp_error_string2(status));
}

// A null table leaves entries_ empty, which get() hands out as zero entries and a null pointer.
EncodedTable::EncodedTable(const Table* table) {
  if (table == nullptr) return;
  entries_.reserve(table->size());
  // Key and value must be bound by reference: bytesOf stores pointers to their bytes, and copies
  // made here would dangle after each round.
  for (const auto& [key, value] : *table) {
    amqp_table_entry_t entry{};
    entry.key = bytesOf(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            entry.value.value.boolean = v ? 1 : 0;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = v;
          } else if constexpr (std::is_same_v<T, double>) {
            entry.value.kind = AMQP_FIELD_KIND_F64;
            entry.value.value.f64 = v;
          } else {
            // Takes whatever alternative is left, which must be text for bytesOf to accept it; a
            // new non-text alternative needs its own branch above.
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = bytesOf(v);
          }
        },
        value);
    entries_.push_back(entry);
  }
}

// Narrower integer kinds widen to int64_t and F32 to double, so a value sent on through
// EncodedTable keeps its number but not its wire kind: an I8 of 5 goes out as an I64 of 5.
Table decodeTable(const amqp_table_t& table) {
  Table out;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    const amqp_field_value_t& v = entry.value;
    std::string key = textOf(entry.key);
    switch (v.kind) {
      case AMQP_FIELD_KIND_BOOLEAN:
        out.emplace(key, v.value.boolean != 0);
        break;
      case AMQP_FIELD_KIND_I8:
        out.emplace(key, int64_t{v.value.i8});
        break;
      case AMQP_FIELD_KIND_U8:
        out.emplace(key, int64_t{v.value.u8});
        break;
      case AMQP_FIELD_KIND_I16:
        out.emplace(key, int64_t{v.value.i16});
        break;
      case AMQP_FIELD_KIND_U16:
        out.emplace(key, int64_t{v.value.u16});
        break;
      case AMQP_FIELD_KIND_I32:
        out.emplace(key, int64_t{v.value.i32});
        break;
      case AMQP_FIELD_KIND_U32:
        out.emplace(key, int64_t{v.value.u32});
        break;
      case AMQP_FIELD_KIND_I64:
        out.emplace(key, v.value.i64);
        break;
      case AMQP_FIELD_KIND_U64:
        out.emplace(key, static_cast<int64_t>(v.value.u64));
        break;
      // A timestamp is carried in the u64 member and becomes a plain integer, seconds since the
      // epoch.
      case AMQP_FIELD_KIND_TIMESTAMP:
        out.emplace(key, static_cast<int64_t>(v.value.u64));
        break;
      case AMQP_FIELD_KIND_F32:
        out.emplace(key, double{v.value.f32});
        break;
      case AMQP_FIELD_KIND_F64:
        out.emplace(key, v.value.f64);
        break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        out.emplace(key, textOf(v.value.bytes));
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace zeduve::tools::rabbitmq::detail
