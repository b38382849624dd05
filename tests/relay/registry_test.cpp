#include "relay/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "relay/tunnel.hpp"

namespace burrow::relay {
namespace {

// Tunnels that never run: the registry only keeps their addresses.
struct RegistryTest : ::testing::Test {
  boost::asio::io_context io;
  Tunnel a{io.get_executor(), 1, nullptr, "127.0.0.1", {}};
  Tunnel b{io.get_executor(), 2, nullptr, "127.0.0.1", {}};
  LocalRegistry registry;
};

TEST_F(RegistryTest, NamesPassToTheNewerTunnelAndLeaveWithTheirHolder) {
  registry.Add(a, "demo", "app.example.com");
  EXPECT_EQ(registry.FindSubdomain("demo"), &a);
  EXPECT_EQ(registry.FindDomain("app.example.com"), &a);
  EXPECT_EQ(registry.FindSubdomain("other"), nullptr);

  // b takes the subdomain over; a keeps its domain.
  registry.Add(b, "demo", "");
  EXPECT_EQ(registry.FindSubdomain("demo"), &b);
  EXPECT_EQ(registry.FindDomain("app.example.com"), &a);
  EXPECT_EQ(registry.size(), 2u);

  // The replaced tunnel ends after the takeover: its removal must not take
  // the name from its successor.
  registry.Remove(a);
  EXPECT_EQ(registry.FindSubdomain("demo"), &b);
  EXPECT_EQ(registry.FindDomain("app.example.com"), nullptr);
  EXPECT_EQ(registry.All(), std::vector<Tunnel*>{&b});

  registry.Remove(b);
  registry.Remove(b);  // twice is harmless
  EXPECT_EQ(registry.FindSubdomain("demo"), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace burrow::relay
