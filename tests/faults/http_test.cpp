// Malformed and hostile HTTP against the service binary over raw loopback sockets: every such
// request is answered 4xx or has its connection closed, never served (a folded header may be
// unfolded instead), and a health check on a connection of its own is answered meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "base/testing/matchers.h"
#include "tests/faults/fault_kit.h"

namespace tests::faults {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;
using base::testing::IsOk;
const Settings kNoSettings;

struct Malformed {
  const char* name;
  std::string bytes;
  bool may_unfold = false;  // answering it as the request with its fold unfolded is right too
};

const std::vector<Malformed>& malformed() {
  static const std::vector<Malformed> cases{
      {"not a request line", "GARBAGE\r\n\r\n"},
      {"no version", "GET /api/health-check\r\n\r\n"},
      {"unknown version", "GET /api/health-check HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"space in the target", "GET /api/health check HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"control byte in the method", "G\x01T /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n"},
      // A fold may also be read as one space (RFC 7230 3.2.4); what follows it must then stay
      // part of the value: taken for a header of its own, it would make the server wait for a
      // body that never comes.
      {"folded header",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Content-Length: 5\r\n\r\n", true},
      {"header without a colon", "GET /api/health-check HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n"},
      {"NUL in a header value",
       std::string("GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 52)},
      {"Content-Length and chunked",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two Content-Lengths",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
       "\r\nab"},
      {"negative Content-Length",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"unknown transfer coding",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: zip\r\n\r\n"},
      {"oversize chunk size",
       "POST /api/health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFFFFFFFFFFFF\r\n"},
      {"chunk size not hexadecimal",
       "POST /api/health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"body over the limit",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nContent-Length: 68719476736\r\n\r\n{"},
      {"header block over the limit", "GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                          std::string(2 << 20, 'a') + "\r\n\r\n"},
  };
  return cases;
}

// Answered 4xx, or closed without an answer, within the client's limit.
void expectRefused(base::http::testing::TestClient& client, bool may_unfold) {
  auto answer = client.Read();
  if (answer && may_unfold && answer->status == 200) return;
  if (answer) {
    EXPECT_GE(answer->status, 400);
    EXPECT_LT(answer->status, 500) << answer->body;
  } else {
    EXPECT_TRUE(client.ServerClosed()) << "neither answered nor closed: " << answer.error();
  }
}

TEST(MalformedHttpTest, EachIsRefusedAndTheHealthCheckAnswersMeanwhile) {
  e2e::Service service(kNoSettings);
  service.Start();
  for (const Malformed& request : malformed()) {
    SCOPED_TRACE(request.name);
    base::http::testing::TestClient client(service.port(), 10s);
    (void)client.SendRaw(request.bytes);  // the server may close before it has read everything
    expectRefused(client, request.may_unfold);
    auto health = service.Do("GET", "/api/health-check");
    ASSERT_THAT(health, IsOk());
    EXPECT_EQ(health->status, 200);
  }
}

// 500 connections that send their request a byte a second hold no thread: the health check is
// answered meanwhile, and once the read time limit (http.read_timeout, 3 s here) passes each is
// closed.
TEST(MalformedHttpTest, FiveHundredTricklingConnectionsAreClosedAndHealthAnswers) {
  e2e::Service service(Settings{{"KORVANE_PLUGIN_YDB_HTTP_READ_TIMEOUT", "3"}});
  service.Start();
  const std::string request = "GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::vector<int> sockets;
  sockets.reserve(500);
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(service.port())};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{sockets};

  int health_answered = 0;
  for (size_t byte = 0; byte < 6; ++byte) {
    for (int fd : sockets) (void)::send(fd, &request[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    base::http::testing::TestClient health(service.port(), 5s);
    auto answer = health.Do("GET", "/api/health-check");
    if (answer && answer->status == 200) ++health_answered;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(health_answered, 6) << "the health check was not answered within 5 s";

  size_t closed = 0;
  for (int fd : sockets) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0) ++closed;
  }
  EXPECT_EQ(closed, sockets.size()) << "trickling connections still open after the time limit";
  const ProcessStats stats = e2e::StatsOf(service.process().pid());
  std::cout << "trickling connections: " << closed << " closed; service now holds " << stats.threads
            << " threads, " << stats.descriptors << " descriptors\n";
}

}  // namespace
}  // namespace tests::faults
