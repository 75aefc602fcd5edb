#include "tests/testing/subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/testing/temp_dir.h"

namespace tests::testing {
namespace {

using namespace std::chrono_literals;

TEST(SubprocessTest, ReadsLinesInOrderUntilTheChildEnds) {
  // The last line has no newline: it is not a whole line, so it is never returned.
  Subprocess child({"/bin/sh", "-c", "echo one; sleep 0.2; printf 'two\\nthree\\npartial'"});
  EXPECT_EQ(child.ReadLine(10s), "one");
  EXPECT_EQ(child.ReadLine(10s), "two");
  EXPECT_EQ(child.ReadLine(10s), "three");
  EXPECT_EQ(child.ReadLine(10s), std::nullopt);
  EXPECT_EQ(child.Wait(1s), 0);
  // What ReadLine returned stays in what the child wrote.
  EXPECT_EQ(child.Stdout(), "one\ntwo\nthree\npartial");
}

TEST(SubprocessTest, ReadLineGivesUpAtItsLimit) {
  Subprocess child({"/bin/sh", "-c", "sleep 5"});
  EXPECT_EQ(child.ReadLine(50ms), std::nullopt);
  EXPECT_EQ(child.Stop(1s), 128 + 15);  // ended by SIGTERM
}

TEST(SubprocessTest, OutputFilesTakeTheStreamsInsteadOfTheBuffers) {
  TempDir dir("subprocess-test");
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  Subprocess child({"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, {},
                   {.stdout_path = out, .stderr_path = err});
  ASSERT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_EQ(child.Stderr(), "");
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(out), "to-out\n");
  EXPECT_EQ(read(err), "to-err\n");
  // Only the stream given a file leaves the buffers.
  Subprocess half({"/bin/sh", "-c", "echo kept; echo gone >&2"}, {}, {.stderr_path = "/dev/null"});
  ASSERT_EQ(half.Wait(10s), 0);
  EXPECT_EQ(half.Stdout(), "kept\n");
  EXPECT_EQ(half.Stderr(), "");
}

}  // namespace
}  // namespace tests::testing
