/*
 * Keeps one process-wide text behind a mutex; readers get a copy made under the lock, so a later
 * set cannot change it.
 */
#include "zeduve/tools/version.h"

#include <utility>

#include "base/mutex.h"

namespace zeduve::tools {
namespace {

struct VersionSlot {
  base::Mutex mu;
  std::string text GUARDED_BY(mu);
};

VersionSlot& versionSlot() {
  // Built on first use, so it is ready even for callers running during static initialization.
  static VersionSlot slot;
  return slot;
}

}  // namespace

void SetVersion(std::string version) {
  VersionSlot& slot = versionSlot();
  base::MutexLock lock(slot.mu);
  slot.text = std::move(version);
}

std::string Version() {
  VersionSlot& slot = versionSlot();
  base::MutexLock lock(slot.mu);
  return slot.text;
}

std::string VersionOrDefault() {
  std::string version = Version();
  return version.empty() ? std::string("1.0.0") : version;
}

}  // namespace zeduve::tools
