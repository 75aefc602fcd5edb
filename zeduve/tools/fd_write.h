// Writing a whole buffer to a file descriptor. The loggers write records straight to standard
// error, standard output or a log file; a signal or a full pipe can end one write() early, and a
// record cut there would be lost or glued to the next one.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zeduve::tools {

// Writes every byte of `data` to `fd`: retries a write() interrupted by a signal and continues
// after a partial one. Fails with the system's reason when a write() fails otherwise; the bytes
// before that point may have been written.
base::Error WriteAll(int fd, std::string_view data);

}  // namespace zeduve::tools
