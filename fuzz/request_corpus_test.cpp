// The request fuzzer's invariant over its seed corpus (fuzz/request_corpus), so that every test
// run checks the bodies the fuzzer starts from, and any input it ever found worth keeping there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/builder_harness.h"
#include "fuzz/request_harness.h"

namespace fuzz {
namespace {

TEST(RequestCorpusTest, EveryKeptInputHoldsTheInvariants) {
  RegisterFuzzDialects();
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RV_REQUEST_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string problem =
        CheckRequest({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(problem, "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "the corpus folder is empty";
}

}  // namespace
}  // namespace fuzz
