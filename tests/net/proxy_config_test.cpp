// The choice of proxy from the proxy variables: reading proxy URLs, the
// NO_PROXY list, and which variable serves which relay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "net/proxy_config.hpp"

namespace burrow::net {
namespace {

std::string describe(const Result<std::optional<ProxyServer>>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  if (!r.value()) return "direct";
  const ProxyServer& p = *r.value();
  bool v6 = p.host.find(':') != std::string::npos;
  std::string s = p.kind == ProxyServer::Kind::Socks5 ? "socks5 " : "http ";
  s += (v6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(p.port);
  if (p.user) s += " user=" + *p.user;
  if (p.password) s += " password=" + *p.password;
  return s;
}

struct ValueCase {
  const char* value;
  const char* expected;
};

TEST(ProxyURLReading, ValuesOfHttpsProxy) {
  const ValueCase cases[] = {
      {"http://proxy.corp:3128", "http proxy.corp:3128"},
      {"HTTP://Proxy.Corp", "http Proxy.Corp:80"},
      {"http://proxy.corp:", "http proxy.corp:80"},
      {"http://proxy.corp:3128/some/path?q#f", "http proxy.corp:3128"},
      {"socks5://proxy.corp", "socks5 proxy.corp:1080"},
      {"socks5://alice@proxy.corp:1081", "socks5 proxy.corp:1081 user=alice"},
      {"http://alice:s3cret@proxy.corp", "http proxy.corp:80 user=alice password=s3cret"},
      {"http://alice:@proxy.corp", "http proxy.corp:80 user=alice password="},
      {"http://us%40er:p%3Ass%20w@proxy.corp", "http proxy.corp:80 user=us@er password=p:ss w"},
      {"http://alice:p@ss@proxy.corp", "http proxy.corp:80 user=alice password=p@ss"},
      {"http://[2001:db8::1]:3128", "http [2001:db8::1]:3128"},
      // Without a scheme, or with one we do not know, the value is read
      // again with "http://" in front.
      {"proxy.corp:3128", "http proxy.corp:3128"},
      {"10.0.0.1:3128", "http 10.0.0.1:3128"},
      {"[::1]:3128", "http [::1]:3128"},
      {"alice:s3cret@proxy.corp:3128", "http proxy.corp:3128 user=alice password=s3cret"},
      {"socks4://proxy.corp:1080", "http socks4:80"},
      // That second reading fails on the port here, so the first stands.
      {"ftp:%zz", "error: proxy: unknown scheme: ftp"},
      {"https://proxy.corp:443", "error: proxy: unknown scheme: https"},
      {"http://proxy.corp:99999", "error: proxy: invalid port in proxy address"},
      {"http://:3128", "error: proxy: no host in proxy address"},
      {"http://pro xy:3128",
       R"(error: invalid proxy address "http://pro xy:3128": invalid character in host name)"},
      {"pro xy:3128",
       R"(error: invalid proxy address "pro xy:3128": invalid character in host name)"},
      {"http://proxy.corp:31x8",
       R"(error: invalid proxy address "http://proxy.corp:31x8": invalid port after host)"},
      {"http://[::1:3128", R"(error: invalid proxy address "http://[::1:3128": missing ']' in host)"},
      {"http://proxy.corp\t:3128",
       R"(error: invalid proxy address "http://proxy.corp\t:3128": invalid control character in URL)"},
      // The quoted value has control and invisible characters escaped and
      // never shows credentials.
      {"http://alice:s3cret@proxy\x01",
       R"(error: invalid proxy address "http://xxxxx@proxy\x01": invalid control character in URL)"},
      {"http://a%zz:s3cret@proxy.corp",
       R"(error: invalid proxy address "http://xxxxx@proxy.corp": invalid URL escape)"},
      {"http://pr\xc3\xb6xy\xe2\x80\xa8\xff\"\\",
       R"(error: invalid proxy address "http://pr)"
       "\xc3\xb6"
       R"(xy\u2028\xff\"\\": invalid character in host name)"},
  };
  for (const auto& c : cases) {
    ProxySettings settings({.httpsProxy = c.value, .httpProxy = "", .noProxy = ""});
    EXPECT_EQ(describe(settings.ProxyFor(true, "relay.example.com", 443)), c.expected)
        << "HTTPS_PROXY=" << c.value;
  }
}

// Values that cannot be used, each with a user name and a password (or
// parts of one) that no error text may show, wherever in the value the
// reader stumbles: "://" or "@" inside the password or after the host, a
// "/", "?" or "#" in the password that would end the authority early, a
// user name in the place of a scheme.
TEST(ProxyURLReading, BrokenValuesNeverShowCredentials) {
  struct Case {
    const char* value;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"secretpw@host:bad://x", {"secretpw"}},
      {"u5er:pa55@proxy.corp:bad://x", {"u5er", "pa55"}},
      {"socks5://u5er:pa55@proxy.corp:bad://x", {"u5er", "pa55"}},
      {"u5er:pa55://w0rd@proxy.corp:bad", {"u5er", "pa55", "w0rd"}},
      {"http://u5er:pa55://w0rd@proxy.corp:bad", {"u5er", "pa55", "w0rd"}},
      {"u5er:pa55://w0rd@proxy.corp", {"u5er", "pa55", "w0rd"}},
      {"http://u5er:12/w0rd@proxy.corp", {"u5er", "w0rd"}},
      {"http://u5er:pa55?w0rd@proxy.corp", {"u5er", "pa55", "w0rd"}},
      {"http://u5er:pa55#w0rd@proxy.corp", {"u5er", "pa55", "w0rd"}},
      {"u5er:pa55@pro xy:3128", {"u5er", "pa55"}},
      {"ftp://u5er:pa55@proxy.corp", {"u5er", "pa55"}},
      {"http://u5er:pa55@@proxy.corp:bad", {"u5er", "pa55"}},
      {"http://u5er:pa%zz@proxy.corp", {"u5er", "pa%zz"}},
      {"socks5://u5er:pa55@proxy\x01.corp", {"u5er", "pa55"}},
      {"u5er:pa55@[::1:3128", {"u5er", "pa55"}},
  };
  for (const auto& c : cases) {
    ProxySettings settings({.httpsProxy = c.value, .httpProxy = "", .noProxy = ""});
    auto r = settings.ProxyFor(true, "relay.example.com", 443);
    if (r.ok()) {
      ADD_FAILURE() << c.value << " read as " << describe(r);
      continue;
    }
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(r.error().message.find(secret), std::string::npos)
          << c.value << " gave: " << r.error().message;
    }
  }
}

TEST(ProxyURLReading, ParsesPartsOfTheURL) {
  auto url = ParseProxyURL("SOCKS5://bob:pw@[fd00::7]:1085/ignored");
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(url->scheme, "socks5");
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "bob");
  EXPECT_TRUE(url->hasPassword);
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "fd00::7");
  EXPECT_EQ(url->port, "1085");
}

TEST(ProxyChoice, EachSchemeHasItsVariable) {
  struct Case {
    ProxyVariables vars;
    bool secure;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {{"http://secure:1", "http://plain:2", ""}, true, "relay.example.com", "http secure:1"},
      {{"http://secure:1", "http://plain:2", ""}, false, "relay.example.com", "http plain:2"},
      {{"", "http://plain:2", ""}, true, "relay.example.com", "direct"},
      {{"http://secure:1", "", ""}, false, "relay.example.com", "direct"},
      // A relay that goes direct never looks at the proxy value.
      {{"https://broken", "", "example.com"}, true, "relay.example.com", "direct"},
      {{"https://broken", "", ""}, true, "127.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    ProxySettings settings(c.vars);
    EXPECT_EQ(describe(settings.ProxyFor(c.secure, c.host, 443)), c.expected)
        << "https=" << c.vars.httpsProxy << " http=" << c.vars.httpProxy
        << " no=" << c.vars.noProxy << " secure=" << c.secure << " host=" << c.host;
  }
}

TEST(ProxyVariables, UpperCaseFirstThenLowerCase) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* https;
    const char* http;
    const char* no;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "U1"}, {"https_proxy", "l1"}, {"HTTP_PROXY", "U2"}, {"http_proxy", "l2"},
        {"NO_PROXY", "U3"}, {"no_proxy", "l3"}},
       "U1", "U2", "U3"},
      {{{"https_proxy", "l1"}, {"http_proxy", "l2"}, {"no_proxy", "l3"}}, "l1", "l2", "l3"},
      // Set but empty counts as unset.
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "l1"}, {"NO_PROXY", ""}, {"no_proxy", "l3"}},
       "l1", "", "l3"},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto vars = ProxyVariablesFrom([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(vars.httpsProxy, c.https);
    EXPECT_EQ(vars.httpProxy, c.http);
    EXPECT_EQ(vars.noProxy, c.no);
  }
}

TEST(NoProxy, MatchesNamesDomainsAddressesRangesAndPorts) {
  struct Case {
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool useProxy;
  };
  const Case cases[] = {
      // localhost and loopback never go through a proxy.
      {"", "localhost", 80, false},
      {"", "LocalHost.", 80, false},
      {"", "127.0.0.1", 80, false},
      {"", "127.200.3.4", 80, false},
      {"", "::1", 80, false},
      {"", "[::1]", 80, false},
      {"", "::ffff:127.0.0.1", 80, false},
      {"", "localhost.example.com", 80, true},
      {"", "128.0.0.1", 80, true},
      {"", "relay.example.com", 443, true},
      {"*", "relay.example.com", 443, false},
      {"*", "192.0.2.1", 443, false},
      // A name matches itself and the names under it.
      {"example.com", "example.com", 443, false},
      {"example.com", "relay.example.com", 443, false},
      {"example.com", "RELAY.Example.COM.", 443, false},
      {"example.com", "notexample.com", 443, true},
      {"example.com", "example.com.evil.net", 443, true},
      // A leading dot or "*." matches only the names under it.
      {".example.com", "relay.example.com", 443, false},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, false},
      {"*.example.com", "example.com", 443, true},
      {"Example.COM.", "relay.example.com", 443, false},
      {" other.org ,\texample.com ", "relay.example.com", 443, false},
      {"other.org", "relay.example.com", 443, true},
      // Addresses and ranges.
      {"192.0.2.7", "192.0.2.7", 443, false},
      {"192.0.2.7", "192.0.2.8", 443, true},
      {"10.0.0.0/8", "10.200.3.4", 443, false},
      {"10.0.0.0/8", "11.0.0.1", 443, true},
      {"192.0.2.128/25", "192.0.2.200", 443, false},
      {"192.0.2.128/25", "192.0.2.100", 443, true},
      {"2001:db8::/32", "[2001:db8:0:1::5]", 443, false},
      {"2001:db8::/32", "2001:db9::1", 443, true},
      {"2001:db8::1", "[2001:DB8:0::1]", 443, false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", 443, false},
      // Entries with a port match that port alone.
      {"example.com:443", "relay.example.com", 443, false},
      {"example.com:443", "relay.example.com", 8443, true},
      {"192.0.2.7:443", "192.0.2.7", 443, false},
      {"192.0.2.7:443", "192.0.2.7", 80, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 80, true},
      // Entries that make no sense are skipped, not taken for "everything".
      {"example.com:, :443, 10.0.0.0/99, 010.1.1.1, relay.example.com", "relay.example.com", 443,
       false},
      {"example.com:, :443, 10.0.0.0/99, 010.1.1.1, relay.example.com", "10.1.1.1", 443, true},
      {"example.com:, :443, 10.0.0.0/99, 010.1.1.1, relay.example.com", "other.example.com", 443,
       true},
      {".", "relay.example.com", 443, true},
  };
  for (const auto& c : cases) {
    ProxySettings settings({.httpsProxy = "http://proxy.corp", .httpProxy = "", .noProxy = c.noProxy});
    EXPECT_EQ(settings.UseProxy(c.host, c.port), c.useProxy)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << " port=" << c.port;
  }
}

// The environment is read at the first use and kept for the run. ctest runs
// each test in a process of its own, and no other test here reads the
// environment.
TEST(ProxyEnvironment, ReadOnceAtFirstUse) {
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "socks5://first.corp:1081", 1);
  ::setenv("NO_PROXY", "direct.example.com", 1);
  const ProxySettings& settings = ProxySettingsFromEnvironment();
  EXPECT_EQ(describe(settings.ProxyFor(true, "relay.example.com", 443)),
            "socks5 first.corp:1081");
  EXPECT_EQ(describe(settings.ProxyFor(true, "direct.example.com", 443)), "direct");

  ::setenv("HTTPS_PROXY", "http://second.corp:3128", 1);
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(&ProxySettingsFromEnvironment(), &settings);
  EXPECT_EQ(describe(ProxySettingsFromEnvironment().ProxyFor(true, "relay.example.com", 443)),
            "socks5 first.corp:1081");
}

}  // namespace
}  // namespace burrow::net
