// platform-fakes: the fake discovery and file-storage services as a program, for the demo and the
// end-to-end tests. Prints the two base URLs, then serves until SIGINT or SIGTERM.
//
// Control (on the discovery port): POST /_fake/answers {"key":"PUT /path","answers":[{"status":
// 503,"body":""}],"always":false} programs answers; GET /_fake/requests lists what both services
// received; DELETE /_fake/requests forgets it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fakes/platform_fakes.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: platform-fakes [--host 127.0.0.1] [--discovery-port 6011] "
               "[--storage-port 0] [--files-dir DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  tools::fakes::PlatformFakes::Options options;
  options.discovery_port = 6011;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--discovery-port") {
      options.discovery_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--storage-port") {
      options.storage_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (arg == "--files-dir") {
      options.files_dir = value;
    } else {
      usage();
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Block before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tools::fakes::PlatformFakes fakes(options);
  if (auto err = fakes.Start()) {
    std::fprintf(stderr, "platform-fakes: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("discovery %s\nstorage %s\n", fakes.DiscoveryURL().c_str(),
              fakes.StorageURL().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  fakes.Stop();
  return 0;
}
