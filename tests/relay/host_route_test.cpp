// Host routing: normalising the Host header and choosing relay, subdomain or
// custom domain.
#include <gtest/gtest.h>

#include <string>

#include "relay/host_route.hpp"

namespace burrow::relay {
namespace {

// NormalizeHost lower-cases the host, trims spaces, and strips the port and one trailing dot. It
// returns "" for anything malformed. The port must be digits up to 65535 or empty, IPv6 needs
// brackets, and a host of 254 characters is too long.
TEST(NormalizeHostTest, Table) {
  const struct {
    std::string header;
    std::string want;
  } cases[] = {
      {"demo.example.com", "demo.example.com"},
      {"DEMO.Example.COM", "demo.example.com"},
      {"demo.example.com:8080", "demo.example.com"},
      {"demo.example.com.", "demo.example.com"},
      {"demo.example.com.:443", "demo.example.com"},
      {"demo.example.com:", "demo.example.com"},  // an empty port is allowed
      {" demo.example.com ", "demo.example.com"},
      {"localhost:8080", "localhost"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"[2001:DB8::1]:443", "[2001:db8::1]"},
      {"[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]"},
      {"under_score.example.com", "under_score.example.com"},
      // Empty or malformed.
      {"", ""},
      {"   ", ""},
      {".", ""},
      {":8080", ""},
      {"demo.example.com..", ""},
      {"demo..example.com", ""},
      {".demo.example.com", ""},
      {"demo.example.com:80a", ""},
      {"demo.example.com:65536", ""},
      {"demo.example.com:123456", ""},
      {"demo.example.com:80:80", ""},
      {"::1", ""},
      {"[::1", ""},
      {"[::1]x", ""},
      {"[::1]:", "[::1]"},
      {"[not-v6]:80", ""},
      {"[1:2:3:4:5:6:7:8:9]", ""},
      {"user@demo.example.com", ""},
      {"demo.example.com/path", ""},
      {"demo example.com", ""},
      {"d\xC3\xA9mo.example.com", ""},
      {"demo%2eexample.com", ""},
      {std::string(254, 'a'), ""},
  };
  // The brackets in the message show any leading or trailing spaces in the case.
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.header), c.want) << "[" << c.header << "]";
}

// RouteHost gives the relay itself for an empty host, the base domain, localhost or any IP
// literal. A host ending in "." plus the base is a subdomain named by the part before it.
// Everything else is a custom domain named by the whole host.
TEST(RouteHostTest, Table) {
  using K = Route::Kind;
  const struct {
    std::string host;
    std::string base;
    K kind;
    std::string name;
  } cases[] = {
      {"demo.example.com", "example.com", K::subdomain, "demo"},
      {"a.b.example.com", "example.com", K::subdomain, "a.b"},
      {"example.com", "example.com", K::relay, ""},
      {"", "example.com", K::relay, ""},
      {"localhost", "example.com", K::relay, ""},
      {"127.0.0.1", "example.com", K::relay, ""},
      {"[::1]", "example.com", K::relay, ""},
      {"::1", "example.com", K::relay, ""},
      {"192.168.1.20", "example.com", K::relay, ""},
      // Label boundary: "notexample.com" does not end with ".example.com".
      {"notexample.com", "example.com", K::customDomain, "notexample.com"},
      {"demo.notexample.com", "example.com", K::customDomain, "demo.notexample.com"},
      {"www.customer.org", "example.com", K::customDomain, "www.customer.org"},
      {"example.com.evil.org", "example.com", K::customDomain, "example.com.evil.org"},
      // The development base domain.
      {"demo.localhost", "localhost", K::subdomain, "demo"},
      {"localhost", "localhost", K::relay, ""},
      // The base domain is compared without case or trailing dot.
      {"demo.example.com", "Example.COM.", K::subdomain, "demo"},
      {"example.com", "example.com.", K::relay, ""},
      // An all-numeric look-alike that is not an address.
      {"1.2.3.4.5", "example.com", K::customDomain, "1.2.3.4.5"},
      {"999.0.0.1", "example.com", K::customDomain, "999.0.0.1"},
      // No base domain: nothing is a subdomain.
      {"demo.example.com", "", K::customDomain, "demo.example.com"},
  };
  // Both the kind and the name are checked, so a relay route must also carry an empty name.
  for (const auto& c : cases) {
    const Route r = RouteHost(c.host, c.base);
    EXPECT_EQ(r.kind, c.kind) << c.host << " on " << c.base;
    EXPECT_EQ(r.name, c.name) << c.host << " on " << c.base;
  }
}

TEST(RouteHostTest, FromHeaderToRoute) {
  const Route r = RouteHost(NormalizeHost("Demo.Example.com.:8443"), "example.com");
  EXPECT_EQ(r.kind, Route::Kind::subdomain);
  EXPECT_EQ(r.name, "demo");
  // A malformed header normalises to "", which routes to the relay.
  EXPECT_EQ(RouteHost(NormalizeHost("bad host"), "example.com").kind, Route::Kind::relay);
}

TEST(IpLiteralTest, Table) {
  const struct {
    std::string text;
    bool v4;
    bool v6;
  } cases[] = {
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"256.0.0.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1..3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"1::", false, true},
      {"2001:db8::8:800:200c:417a", false, true},
      {"2001:db8:0:0:8:800:200c:417a", false, true},
      {"::ffff:1.2.3.4", false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7", false, false},
      {"1:2:3:4:5:6:7::", false, true},
      {"1:2:3:4:5:6:7:8::", false, false},
      {"1::2::3", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"12345::", false, false},
      {"g::", false, false},
      {"::1.2.3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4Address(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6Address(c.text), c.v6) << c.text;
    EXPECT_EQ(IsIpLiteral(c.text), c.v4 || c.v6) << c.text;
  }
  // IsIpLiteral accepts IPv6 in brackets but not IPv4 in brackets.
  EXPECT_TRUE(IsIpLiteral("[::1]"));
  EXPECT_FALSE(IsIpLiteral("[1.2.3.4]"));
}

}  // namespace
}  // namespace burrow::relay
