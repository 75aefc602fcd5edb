// rabbitmq-c's wire values as this client's: bytes views of texts, field tables both ways, and
// the library's and the broker's failures as errors. Used by the connection's owner thread and by
// the dial; nothing outside this folder sees rabbitmq-c.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq::detail {

// A view of `text` for rabbitmq-c, which takes non-const pointers but does not write through them.
inline amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{.len = text.size(), .bytes = const_cast<char*>(text.data())};
}

inline std::string textOf(amqp_bytes_t bytes) {
  if (bytes.len == 0) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// A connection or channel close sent by the broker, as the broker's code and reply text.
base::Error serverError(uint16_t code, amqp_bytes_t text);

// A failure inside rabbitmq-c (socket, time-out, framing), from its status code.
base::Error libraryError(int status);

// An encoded field table; it points into the `Table` it was made from, which must outlive it.
class EncodedTable {
 public:
  explicit EncodedTable(const Table* table);
  amqp_table_t get() {
    return amqp_table_t{.num_entries = static_cast<int>(entries_.size()),
                        .entries = entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Field kinds this service has no use for (nested tables, arrays, decimals) are skipped.
Table decodeTable(const amqp_table_t& table);

}  // namespace zeduve::tools::rabbitmq::detail
