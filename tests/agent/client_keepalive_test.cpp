// A relay that dies without a word: TCP keep-alive must end the connection.
//
// On loopback a silent peer cannot be faked from user space: a middlebox
// that stops forwarding still has a kernel that answers the probes. So the
// test moves the process into a network namespace of its own and takes its
// loopback interface down under a live tunnel. From then on nothing passes
// either way and no FIN or RST arrives; only the unanswered keep-alive
// probes can end the agent's read. Without the rights to make a namespace
// the test skips, saying why.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>

#include "client_fixture.hpp"
#include "platform/keepalive.hpp"

namespace burrow::agent {
namespace {

// A user namespace as well when the process may not make a network
// namespace alone; that needs a single-threaded process, which a test that
// runs before starting any thread is.
bool enterPrivateNetwork(std::string& why) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return true;
  why = std::string("unshare: ") + std::strerror(errno);
  return false;
}

bool setLoopbackUp(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    }
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

// Short keep-alive values for the test's dials, the product's again after.
struct ShortKeepAlive {
  ShortKeepAlive() { platform::SetRelayKeepAliveForTesting({1s, 1s, 2}); }
  ~ShortKeepAlive() { platform::SetRelayKeepAliveForTesting(platform::kRelayKeepAlive); }
};

TEST_F(ClientTest, ASilentlyDeadRelayEndsTheConnectionAndTheClientReconnects) {
  std::string why;
  if (!enterPrivateNetwork(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(setLoopbackUp(true)) << std::strerror(errno);
  ShortKeepAlive keepAlive;

  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(setLoopbackUp(false)) << std::strerror(errno);
  ASSERT_TRUE(out.waitFor("[Agent] Disconnected — reconnecting...\n", 30s)) << out.text();
  EXPECT_NE(out.text().find("[Agent] Read error: read: "), std::string::npos) << out.text();

  ASSERT_TRUE(setLoopbackUp(true)) << std::strerror(errno);
  EXPECT_TRUE(goLive(relay)) << out.text();
}

// Each value lands in its own option; read back from a connected socket.
TEST(KeepAliveOptions, TheRelayValuesAreSetOnTheSocket) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
  ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());

  ASSERT_FALSE(platform::EnableKeepAlive(socket, platform::kRelayKeepAlive));

  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
}

}  // namespace
}  // namespace burrow::agent
