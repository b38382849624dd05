/*
 * Checks the two directions of header mapping. MapRequestHeaders turns a visitor's field list into
 * a lower-cased tunnel::HeaderMap: it joins repeated fields, drops hop-by-hop fields, adds the
 * relay's forwarding headers and sets content-length from the measured body size.
 * MapResponseHeaders turns the agent's map back into a field list, dropping framing, hop-by-hop
 * and unsafe fields, with SplitSetCookie undoing the agent's joining of Set-Cookie lines.
 */
#include "relay/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burrow::relay {
namespace {

// The visitor's address, scheme and host as the relay saw them; these become the forwarding
// headers.
const ForwardedFor kVisitor{"203.0.113.9", "https", "demo.example.com"};

TEST(MapRequestHeaders, DropsHopByHopAndConnectionNamedHeaders) {
  const std::vector<Field> fields = {
      {"Host", "demo.example.com"},
      {"Connection", "keep-alive, X-Session-Secret"},
      {"connection", "Upgrade-Insecure"},  // a second Connection field counts too
      {"Keep-Alive", "timeout=5"},
      {"X-Session-Secret", "s3cr3t"},
      {"Upgrade-Insecure", "1"},
      {"TE", "trailers"},
      {"Trailer", "X-Checksum"},
      {"Transfer-Encoding", "chunked"},
      {"Proxy-Authorization", "Basic dXNlcjpwYXNz"},
      {"Proxy-Connection", "keep-alive"},
      {"Expect", "100-continue"},
      {"Accept", "text/html"},
      {"Upgrade-Insecure-Requests", "1"},  // shares a prefix with a named header only
  };
  // There is no content-length because no body size is passed, and the Connection, Keep-Alive, TE,
  // Trailer, Transfer-Encoding, Proxy-* and Expect fields are all gone.
  const tunnel::HeaderMap expected = {
      {"host", "demo.example.com"},
      {"accept", "text/html"},
      {"upgrade-insecure-requests", "1"},
      {"x-forwarded-for", "203.0.113.9"},
      {"x-forwarded-proto", "https"},
      {"x-forwarded-host", "demo.example.com"},
  };
  // The third argument is the trust flag, and the fourth is the measured body size.
  EXPECT_EQ(MapRequestHeaders(fields, kVisitor, false, std::nullopt), expected);
}

TEST(MapRequestHeaders, LowerCasesNamesAndJoinsRepeatsInOrder) {
  const std::vector<Field> fields = {
      {"Accept", "text/html"},  {"X-Tag", "one"},   {"ACCEPT", "application/json"},
      {"x-tag", ""},            {"X-TAG", "three"}, {"Cookie", "a=1"},
      {"Cookie", "b=2"},        {"X-Empty", ""},
  };
  const auto got = MapRequestHeaders(fields, kVisitor, false, std::nullopt);
  // Repeats keep their arrival order whatever the case of the name. The empty x-tag is skipped in
  // the join, giving "one, three".
  EXPECT_EQ(got.at("accept"), "text/html, application/json");
  EXPECT_EQ(got.at("x-tag"), "one, three");
  // Cookie is joined with "; " instead of ", ", while a lone empty field such as X-Empty is kept
  // as "".
  EXPECT_EQ(got.at("cookie"), "a=1; b=2");
  EXPECT_EQ(got.at("x-empty"), "");
  for (const auto& [name, value] : got) {
    // Every name in the result must be lower case.
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
  }
}

TEST(MapRequestHeaders, ForwardingHeadersByTrustMode) {
  struct Case {
    const char* name;
    bool trust;
    std::vector<Field> incoming;
    tunnel::HeaderMap expected;  // every forwarding header of the result
  };
  // Every forwarding header a visitor could forge, X-Forwarded-For twice.
  const std::vector<Field> spoofed = {
      {"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"},
      {"X-Forwarded-Proto", "http"},   {"X-Forwarded-Host", "internal.example"},
      {"X-Forwarded-Port", "8443"},    {"Forwarded", "for=10.0.0.1"},
      {"X-Real-IP", "10.0.0.1"},
  };
  // When untrusted, the incoming forwarding headers are dropped and replaced by the relay's own.
  // When trusted, they are kept, the visitor's address is appended to X-Forwarded-For, and the
  // incoming proto and host win. A header named in Connection is dropped even when trusted.
  const Case cases[] = {
      {"untrusted replaces and drops", false, spoofed,
       {{"x-forwarded-for", "203.0.113.9"},
        {"x-forwarded-proto", "https"},
        {"x-forwarded-host", "demo.example.com"}}},
      {"trusted appends and keeps", true, spoofed,
       {{"x-forwarded-for", "10.0.0.1, 10.0.0.2, 203.0.113.9"},
        {"x-forwarded-proto", "http"},
        {"x-forwarded-host", "internal.example"},
        {"x-forwarded-port", "8443"},
        {"forwarded", "for=10.0.0.1"},
        {"x-real-ip", "10.0.0.1"}}},
      {"trusted without incoming", true, {},
       {{"x-forwarded-for", "203.0.113.9"},
        {"x-forwarded-proto", "https"},
        {"x-forwarded-host", "demo.example.com"}}},
      {"trusted, incoming named in Connection", true,
       {{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "10.0.0.1"}},
       {{"x-forwarded-for", "203.0.113.9"},
        {"x-forwarded-proto", "https"},
        {"x-forwarded-host", "demo.example.com"}}},
  };
  for (const auto& c : cases) {
    auto got = MapRequestHeaders(c.incoming, kVisitor, c.trust, std::nullopt);
    // Only the forwarding headers are left for comparison. rfind(prefix, 0) tests whether a name
    // starts with "x-forwarded-".
    std::erase_if(got, [](const auto& kv) {
      return kv.first.rfind("x-forwarded-", 0) != 0 && kv.first != "forwarded" &&
             kv.first != "x-real-ip";
    });
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // An IPv6 visitor goes into X-Forwarded-For without brackets, and the host keeps its port.
  const ForwardedFor v6{"2001:db8::1", "http", "demo.localhost:8080"};
  const auto got = MapRequestHeaders({}, v6, false, std::nullopt);
  EXPECT_EQ(got.at("x-forwarded-for"), "2001:db8::1");
  EXPECT_EQ(got.at("x-forwarded-host"), "demo.localhost:8080");
}

TEST(MapRequestHeaders, ContentLengthIsTheBodySize) {
  struct Case {
    std::vector<Field> fields;
    std::optional<std::uint64_t> bodySize;
    std::optional<std::string> expected;
  };
  // content-length appears only when a body size is given, and it is always that size. The
  // visitor's "999" becomes "10", and a chunked body reports its measured length.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"Content-Length", "10"}}, std::nullopt, std::nullopt},
      {{{"Content-Length", "10"}}, 10, "10"},
      {{{"Content-Length", "999"}}, 10, "10"},
      {{{"Transfer-Encoding", "chunked"}}, 1048576, "1048576"},  // a chunked body, measured
      {{{"Content-Length", "0"}}, 0, "0"},
      {{{"Connection", "content-length"}}, 7, "7"},  // the relay's own, not the visitor's
  };
  for (const auto& c : cases) {
    const auto got = MapRequestHeaders(c.fields, kVisitor, false, c.bodySize);
    const auto it = got.find("content-length");
    EXPECT_EQ(it == got.end() ? std::nullopt : std::optional<std::string>(it->second), c.expected)
        << (c.bodySize ? *c.bodySize : -1);
    // Transfer-Encoding is never forwarded, since the body reaches the agent whole.
    EXPECT_FALSE(got.contains("transfer-encoding"));
  }
}

TEST(MapResponseHeaders, DropsFramingHopByHopAndInjectionAttempts) {
  // Values with CR, LF, NUL, ESC or DEL are dropped, as are names that are empty or hold a space,
  // a colon or CRLF. A tab and a lone Latin-1 byte in a value are kept.
  const tunnel::HeaderMap fromAgent = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"x-tab", "a\tb"},
      {"x-latin1", "caf\xE9"},
      {"content-length", "1234"},
      {"transfer-encoding", "chunked"},
      {"connection", "close"},
      {"keep-alive", "timeout=5"},
      {"upgrade", "websocket"},
      {"trailer", "x-sum"},
      {"proxy-authenticate", "Basic"},
      {"x-split", "a\r\nSet-Cookie: admin=1"},
      {"x-lf", "a\nb"},
      {"x-cr", "a\rb"},
      {"x-nul", std::string("a\0b", 3)},
      {"x-esc", "a\x1b[2Jb"},
      {"x-del", "a\x7f"},
      {"bad name", "v"},
      {"bad:name", "v"},
      {"x-ok\r\nx-injected", "v"},
      {"", "v"},
  };
  // The output is sorted by name, since it comes from the map's order, and holds only the four
  // fields that pass.
  const std::vector<Field> expected = {
      {"cache-control", "no-store"},
      {"content-type", "text/html; charset=utf-8"},
      {"x-latin1", "caf\xE9"},
      {"x-tab", "a\tb"},
  };
  EXPECT_EQ(MapResponseHeaders(fromAgent, false), expected);
}

TEST(MapResponseHeaders, KeepsAPlainContentLengthOnlyWhenAsked) {
  struct Case {
    std::string value;
    bool keep;
    std::optional<std::string> expected;
  };
  // With keep set, content-length passes only as plain decimal digits. A joined pair, a sign,
  // trailing letters or an empty value drop it.
  const Case cases[] = {
      {"1234", true, "1234"},
      {"1234", false, std::nullopt},
      {"0", true, "0"},
      {"12, 12", true, std::nullopt},  // two lines joined by the agent
      {"-1", true, std::nullopt},
      {"12abc", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = MapResponseHeaders({{"content-length", c.value}, {"etag", "\"x\""}}, c.keep);
    std::optional<std::string> length;
    for (const auto& [name, value] : got) {
      if (name == "content-length") length = value;
    }
    EXPECT_EQ(length, c.expected) << c.value << " keep=" << c.keep;
  }
}

TEST(MapResponseHeaders, SplitsJoinedSetCookieIntoFields) {
  const tunnel::HeaderMap fromAgent = {
      {"set-cookie", "sid=abc; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT; HttpOnly, theme=dark"},
      {"vary", "Accept-Encoding, Cookie"},
      {"Set-Cookie", "upper=1"},  // a name in another case from a non-conforming agent
  };
  // "Set-Cookie" sorts before "set-cookie" in the map, so "upper=1" comes first, with its name
  // lowered. Vary holds commas too, but it is never split.
  const std::vector<Field> expected = {
      {"set-cookie", "upper=1"},
      {"set-cookie", "sid=abc; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT; HttpOnly"},
      {"set-cookie", "theme=dark"},
      {"vary", "Accept-Encoding, Cookie"},
  };
  EXPECT_EQ(MapResponseHeaders(fromAgent, false), expected);
}

TEST(SplitSetCookie, SplitsAtCookieStartsOnly) {
  struct Case {
    std::string joined;
    std::vector<std::string> expected;
  };
  // The joined text splits only at ", " followed directly by a cookie name and "=", and never
  // inside a quoted value or a date. Empty pieces are dropped. If any piece would not start a
  // cookie, for example an attribute such as Path, max-age or Domain, text with no "=", or an
  // unclosed quote, the whole string comes back unchanged.
  const Case cases[] = {
      {"a=1", {"a=1"}},
      {"a=1, b=2", {"a=1", "b=2"}},
      {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT, b=2",
       {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "b=2"}},
      // RFC 850 and asctime dates, and several cookies with dates in a row.
      {"a=1; expires=Wednesday, 21-Oct-15 07:28:00 GMT, b=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT, c=",
       {"a=1; expires=Wednesday, 21-Oct-15 07:28:00 GMT",
        "b=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "c="}},
      {"a=1; Expires=Wed Oct 21 07:28:00 2015, b=2", {"a=1; Expires=Wed Oct 21 07:28:00 2015", "b=2"}},
      {"__Host-id=x; Secure; Path=/; SameSite=Lax, _ga=GA1.2.3",
       {"__Host-id=x; Secure; Path=/; SameSite=Lax", "_ga=GA1.2.3"}},
      {"a=\"x, y=1\"; Path=/, b=2", {"a=\"x, y=1\"; Path=/", "b=2"}},  // quoted value holds ", y="
      {"a=1,b=2", {"a=1,b=2"}},                                       // not the agent's separator
      {"a=1, b =2", {"a=1, b =2"}},                                   // no token right before "="
      {"a=1, , b=2, ", {"a=1", "b=2"}},               // empty lines joined in
      {"a=x=y, b=2", {"a=x=y", "b=2"}},
      // Cannot be split safely: stays whole.
      {"", {""}},
      {"no-cookie-here, b=2", {"no-cookie-here, b=2"}},
      {", b=2", {", b=2"}},
      {"a=\"unclosed, b=2", {"a=\"unclosed, b=2"}},
      {"a=1, Path=/, b=2", {"a=1, Path=/, b=2"}},
      {"a=1, b=2, max-age=3", {"a=1, b=2, max-age=3"}},
      {"a=1, Domain=example.com", {"a=1, Domain=example.com"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitSetCookie(c.joined), c.expected) << c.joined;
  }
}

}  // namespace
}  // namespace burrow::relay
