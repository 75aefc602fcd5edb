/*
 * Caps glibc's arenas at four and pins its mapping threshold at 128 KiB unless the environment
 * already carries malloc settings; with another C library it does nothing.
 */
#include "cmd/allocator.h"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cmd {
namespace {

constexpr int kArenas = 4;
constexpr int kOwnMappingBytes = 128 * 1024;  // glibc's initial threshold, kept fixed

bool operatorChoseAllocatorSettings() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) {
    return true;
  }
  // Tunables for other parts of glibc don't count as a choice.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr &&
         std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos;
}

}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  if (operatorChoseAllocatorSettings()) return;
  mallopt(M_ARENA_MAX, kArenas);
  // Setting the threshold explicitly also turns off glibc's own adjustment of it.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

}  // namespace cmd
