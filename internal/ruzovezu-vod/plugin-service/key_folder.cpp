/*
 * Creates a uniquely named temporary folder, writes key files into it, and deletes the folder with
 * its contents when the owning object is destroyed. System call failures come back as errors that
 * name the path.
 */
#include "internal/ruzovezu-vod/plugin-service/key_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zeduve/tools/fd_write.h"

namespace internal::ruzovezu_vod::plugin_service {

namespace {

base::Error systemError(std::string_view what, const std::string& path, int error) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(error));
}

}  // namespace

base::Result<KeyFolder> KeyFolder::Create(std::string_view stamp) {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  std::string pattern = (temp / ("ydb-credentials" + std::string(stamp) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp needs a writable, NUL-terminated template, since it replaces the six X characters in
  // place.
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 and a name no other attempt can have.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return base::Fail(systemError("create key folder", pattern, errno));
  }
  return KeyFolder(std::string(buffer.data()));
}

KeyFolder::~KeyFolder() {
  // A moved-from object has an empty path and must leave the folder to its new owner.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

base::Result<std::string> KeyFolder::WriteKey(std::string_view stamp,
                                              std::string_view content) const {
  std::string path = path_ + "/sa-key-" + std::string(stamp) + ".json";
  // O_EXCL makes a second write with the same stamp fail instead of overwriting the first key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(systemError("create key file", path, errno));
  base::Error err = zeduve::tools::WriteAll(fd, content);
  // The descriptor is closed even after a failed write, and the write's error is kept over the
  // close's.
  if (::close(fd) != 0 && !err) err = systemError("close key file", path, errno);
  if (err) return base::Fail(base::Wrap(err, "write key file " + path));
  return path;
}

}  // namespace internal::ruzovezu_vod::plugin_service
