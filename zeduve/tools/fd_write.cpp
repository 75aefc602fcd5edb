/*
 * Loops over write() until the whole buffer is taken, using the view itself to track what remains.
 */
#include "zeduve/tools/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeduve::tools {

base::Error WriteAll(int fd, std::string_view data) {
  // Empty data succeeds without touching the descriptor.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zeduve::tools
