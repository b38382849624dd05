// The middlebox itself: what each command does to a connection, seen from
// both ends, so that a fault test failing can be laid at the product's door
// and not the proxy's.
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace burrow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener standing for the target, and the two ends of one
// connection through the proxy: the client's, and the one the target accepted.
class Through : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    proxy = std::make_unique<FaultProxy>(ntohs(addr.sin_port));

    client = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(proxy->port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    proxy.reset();
    for (int* fd : {&client, &server, &listener}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  static void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // What reading found within a limit: the bytes, and how the reading ended.
  struct Read {
    std::string bytes;
    enum class End { enough, quiet, fin, reset } end = End::quiet;
  };
  static Read ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
    Read r;
    const auto until = Clock::now() + limit;
    while (r.bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return r;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        r.end = Read::End::fin;
        return r;
      }
      if (n < 0) {
        r.end = errno == ECONNRESET ? Read::End::reset : Read::End::quiet;
        return r;
      }
      r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    r.end = Read::End::enough;
    return r;
  }

  int listener = -1;
  int client = -1;
  int server = -1;
  std::unique_ptr<FaultProxy> proxy;
};

TEST_F(Through, ForwardsBothWaysAndPassesAHalfClose) {
  Send(client, "ping");
  EXPECT_EQ(ReadFor(server, 4, 5s).bytes, "ping");
  Send(server, "pong");
  EXPECT_EQ(ReadFor(client, 4, 5s).bytes, "pong");
  // The client is done sending; the target may still answer.
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(ReadFor(server, 1, 5s).end, Read::End::fin);
  Send(server, "late");
  EXPECT_EQ(ReadFor(client, 4, 5s).bytes, "late");
  EXPECT_EQ(proxy->connections(), 1);
  EXPECT_EQ(proxy->open(), 1);
}

TEST_F(Through, StallHoldsEverythingUntilResume) {
  proxy->Stall();
  Send(client, "held up");
  Send(server, "held down");
  ::close(server);  // not even the close gets through
  server = -1;
  EXPECT_EQ(ReadFor(client, 1, 300ms).end, Read::End::quiet);
  EXPECT_EQ(proxy->open(), 1);
  proxy->Resume();
  const Read r = ReadFor(client, 100, 5s);
  EXPECT_EQ(r.bytes, "held down");
  EXPECT_EQ(r.end, Read::End::fin);
}

TEST_F(Through, SlowKeepsToTheRateAndTheOrder) {
  constexpr std::size_t kRate = 2000;
  constexpr std::size_t kSize = 1000;
  proxy->Slow(kRate);
  std::string bytes;
  for (std::size_t i = 0; i < kSize; ++i) bytes += static_cast<char>('a' + i % 26);
  const auto started = Clock::now();
  Send(server, bytes);
  const Read r = ReadFor(client, kSize, 10s);
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.bytes, bytes);
  // At most a tenth of a second's worth goes before the rate applies.
  EXPECT_GE(took, std::chrono::milliseconds((kSize - kRate / 10) * 1000 / kRate));
  proxy->Resume();
  Send(server, "fast");
  EXPECT_EQ(ReadFor(client, 4, 5s).bytes, "fast");
}

// How an end reaches the client: a cut with RST or FIN, or the target's own
// close through a dropped path, which lets nothing else through.
TEST_F(Through, EndsReachTheClientAsTold) {
  struct Case {
    const char* name;
    void (*fault)(FaultProxy&, int& server);
    Read::End seen;
  };
  const Case cases[] = {
      {"cut with RST", [](FaultProxy& p, int&) { p.Cut(FaultProxy::CutWith::reset); }, Read::End::reset},
      {"cut with FIN", [](FaultProxy& p, int&) { p.Cut(FaultProxy::CutWith::fin); }, Read::End::fin},
      {"dropped path, target closes",
       [](FaultProxy& p, int& server) {
         p.Drop();
         const char lost[] = "lost";
         ::send(server, lost, 4, MSG_NOSIGNAL);
         ::close(server);
         server = -1;
       },
       Read::End::fin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh proxy and connection.
    TearDown();
    SetUp();
    Send(client, "before");
    ASSERT_EQ(ReadFor(server, 6, 5s).bytes, "before");
    c.fault(*proxy, server);
    const Read r = ReadFor(client, 100, 5s);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(r.end, c.seen);
    EXPECT_TRUE([&] {
      for (int i = 0; i < 100 && proxy->open() != 0; ++i) ::usleep(10'000);
      return proxy->open() == 0;
    }());
  }
}

}  // namespace
}  // namespace burrow::test
