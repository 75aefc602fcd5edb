// libFuzzer entry point for request bodies; built by `scripts/fuzz requests` with clang.
#include <cstdio>
#include <cstdlib>

#include "fuzz/builder_harness.h"
#include "fuzz/request_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RegisterFuzzDialects();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = fuzz::CheckRequest({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
