#include "zeduve/tools/version.h"

#include <mutex>
#include <utility>

namespace zeduve::tools {
namespace {

std::mutex& versionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& versionText() {
  static std::string text;
  return text;
}

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(versionMutex());
  versionText() = std::move(version);
}

std::string Version() {
  std::lock_guard lock(versionMutex());
  return versionText();
}

std::string VersionOrDefault() {
  std::string version = Version();
  return version.empty() ? std::string("1.0.0") : version;
}

}  // namespace zeduve::tools
