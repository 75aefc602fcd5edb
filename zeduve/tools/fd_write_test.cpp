/*
 * Runs WriteAll on real pipes, once with a concurrent reader and once on a closed descriptor.
 */
#include "zeduve/tools/fd_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/testing/matchers.h"

namespace zeduve::tools {
namespace {

using base::testing::IsOk;

// A buffer many times a pipe's capacity arrives whole while the reader drains it piecemeal.
TEST(WriteAllTest, LargeBufferArrivesWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  // A repeating alphabet exposes lost or reordered pieces that a uniform fill would hide.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // The reader must already be draining, or the write would block for good once the pipe is full.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) received.append(buffer, n);
  });
  const base::Error err = WriteAll(fds[1], data);
  ::close(fds[1]);
  // Joining works only after the write end is closed, since that is what makes read() return 0.
  reader.join();
  ::close(fds[0]);
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(received, data);
}

TEST(WriteAllTest, ClosedDescriptorFailsWithTheReason) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(fmt::format("{}", WriteAll(fds[1], "x")), "write: Bad file descriptor");
  EXPECT_FALSE(WriteAll(fds[1], ""));
}

}  // namespace
}  // namespace zeduve::tools
