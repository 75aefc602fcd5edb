// A hand-off that writes log records on one process-wide background thread.
//
// Some callers must never wait for a log call: the backoff's wait, or a broker watcher whose own
// records may travel through the broker. They hand the record over and go on; the thread writes
// the records in the order they were handed over.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools {

// Queues one record for `logger` and returns at once. The queue is bounded (4096 records): a
// record that finds it full, as behind a logger stuck for a long time, is dropped. A null logger is
// ignored. Records still queued when the process exits are written before the thread is joined.
void LogAsync(std::shared_ptr<Logger> logger, Level level, base::Context ctx, std::string message);

}  // namespace zeduve::tools
