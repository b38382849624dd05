// The address loop shared by the forwarder and the relay dial, on real
// loopback sockets: it goes on past a refusal, remembers it, and names the
// address that accepted.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "net/tcp_connect.hpp"
#include "origin_double.hpp"

namespace burrow::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ConnectAttempt runConnectEach(asio::io_context& io, std::vector<tcp::endpoint> addresses) {
  std::optional<ConnectAttempt> out;
  asio::co_spawn(io, ConnectEach(io.get_executor(), std::move(addresses)),
                 [&](std::exception_ptr e, ConnectAttempt a) {
                   if (!e) out = std::move(a);
                 });
  io.run_for(std::chrono::seconds(10));
  if (!out) {
    ADD_FAILURE() << "ConnectEach did not finish";
    return {};
  }
  return std::move(*out);
}

TEST(ConnectEach, TriesPastARefusalAndTellsWhatHappened) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint open = listening.local_endpoint();
  const tcp::endpoint closed(asio::ip::address_v4::loopback(),
                             static_cast<unsigned short>(burrow::test::OriginDouble::UnusedPort()));

  ConnectAttempt both = runConnectEach(io, {closed, open});
  ASSERT_TRUE(both.socket);
  EXPECT_EQ(both.socket->remote_endpoint(), open);
  EXPECT_EQ(both.lastTried, open);
  EXPECT_EQ(both.tried, 2u);
  EXPECT_TRUE(both.refused);

  io.restart();
  ConnectAttempt refusedOnly = runConnectEach(io, {closed});
  EXPECT_FALSE(refusedOnly.socket);
  EXPECT_TRUE(refusedOnly.refused);
  EXPECT_EQ(refusedOnly.error, asio::error::connection_refused);

  io.restart();
  ConnectAttempt none = runConnectEach(io, {});
  EXPECT_FALSE(none.socket);
  EXPECT_FALSE(none.refused);
  EXPECT_EQ(none.tried, 0u);
  EXPECT_EQ(none.error, asio::error::host_not_found);
}

}  // namespace
}  // namespace burrow::net
