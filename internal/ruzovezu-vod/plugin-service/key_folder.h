// A private temporary folder that holds one connection attempt's service-account key file.
//
// The driver reads the key while it opens, so the file is needed only for the length of one
// connection attempt; the folder and everything in it are removed when the `KeyFolder` is
// destroyed, on every path. The folder is readable by its owner only, and so is the key file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace internal::ruzovezu_vod::plugin_service {

class KeyFolder {
 public:
  // A new folder under the system's temporary folder named "ydb-credentials" + `stamp` + a unique
  // suffix: attempts with the same stamp still get folders of their own.
  static base::Result<KeyFolder> Create(std::string_view stamp);

  KeyFolder(KeyFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  KeyFolder& operator=(KeyFolder&&) = delete;
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;
  ~KeyFolder();

  const std::string& path() const { return path_; }

  // Writes "sa-key-" + `stamp` + ".json" into the folder, readable and writable by the owner only,
  // and returns its path.
  base::Result<std::string> WriteKey(std::string_view stamp, std::string_view content) const;

 private:
  explicit KeyFolder(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once moved from
};

}  // namespace internal::ruzovezu_vod::plugin_service
