/*
 * Checks ParseWsUrl on ws and wss addresses. Good URLs are compared part by part against a table,
 * and refused ones must give an exact error message.
 */
#include "net/ws_url.hpp"

#include <gtest/gtest.h>

namespace burrow::net {
namespace {

// port is the effective port as text, hostHeader is the text meant for the Host line, and target
// is the path plus query for the request line.
struct GoodUrl {
  const char* url;
  bool secure;
  const char* host;
  const char* port;
  const char* hostHeader;
  const char* target;
};

TEST(WsUrl, ReadsTheParts) {
  // Scheme letters are case-insensitive while host case is kept. A port shows in hostHeader only
  // when written, even the default 80, and an empty port counts as absent. IPv6 brackets are
  // stripped from host but kept in hostHeader. Spaces and non-ASCII bytes are percent-encoded in
  // upper-case hex, and the fragment is dropped.
  const GoodUrl cases[] = {
      {"ws://relay.example.com/tunnel", false, "relay.example.com", "80", "relay.example.com", "/tunnel"},
      {"WSS://Relay.Example.com:8443/t?x=1&y=%41", true, "Relay.Example.com", "8443",
       "Relay.Example.com:8443", "/t?x=1&y=%41"},
      {"wss://h", true, "h", "443", "h", "/"},
      {"wS://h?q", false, "h", "80", "h", "/?q"},
      {"ws://h:80/", false, "h", "80", "h:80", "/"},
      {"ws://h:/p", false, "h", "80", "h", "/p"},
      {"ws://[::1]:9000/a", false, "::1", "9000", "[::1]:9000", "/a"},
      {"wss://[::1]", true, "::1", "443", "[::1]", "/"},
      {"ws://h/a b/\xc3\xa9", false, "h", "80", "h", "/a%20b/%C3%A9"},
      {"ws://h/p#fragment", false, "h", "80", "h", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseWsUrl(c.url);
    // ASSERT ends the test at the first failed case, so the dereferences below never touch an
    // error result.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->secure, c.secure);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->hostHeader, c.hostHeader);
    EXPECT_EQ(r->target, c.target);
  }
}

TEST(WsUrl, RefusesWithTheDocumentedTexts) {
  // Other schemes, a missing scheme and user info all get one generic text. Malformed parts get a
  // message quoting the URL, with control bytes shown as \x escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://h/", "malformed ws or wss URL"},
      {"http://h/", "malformed ws or wss URL"},
      {"wss://user@h/", "malformed ws or wss URL"},
      {"ws://user:secret@h:80/", "malformed ws or wss URL"},
      {"relay.example.com/tunnel", "malformed ws or wss URL"},
      {"ws://h:abc/", "invalid URL \"ws://h:abc/\": invalid port \":abc\" after host"},
      // A URL that does not parse is reported as such whatever its scheme.
      {"ftp://h:abc", "invalid URL \"ftp://h:abc\": invalid port \":abc\" after host"},
      {"ws://h:65536/", "invalid URL \"ws://h:65536/\": invalid port \":65536\" after host"},
      {"ws://[::1/", "invalid URL \"ws://[::1/\": missing ']' in host"},
      {"ws://h/%zz", "invalid URL \"ws://h/%zz\": invalid escape \"%zz\""},
      {"ws://h/%4", "invalid URL \"ws://h/%4\": invalid escape \"%4\""},
      {"ws://h\n/", "invalid URL \"ws://h\\x0a/\": control character in URL"},
      {"://h", "invalid URL \"://h\": missing scheme"},
      {"ws://h<x>/", "invalid URL \"ws://h<x>/\": invalid character \"<\" in host name"},
      {"ws:///path", "invalid URL \"ws:///path\": missing host"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto r = ParseWsUrl(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, text);
  }
}

}  // namespace
}  // namespace burrow::net
