/*
 * Checks the client side of the WebSocket opening handshake: the accept value derived from a key,
 * the exact upgrade request built from a URL that ParseWsUrl has read, and which server answers
 * count as an accepted upgrade.
 */
#include "net/ws_handshake.hpp"
#include "tunnel/ws_upgrade.hpp"

#include <gtest/gtest.h>

namespace burrow::net {
namespace {

TEST(WsHandshake, AcceptValue) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(ws::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, RequestHasExactlyTheHeadersInOrder) {
  // The written port stays in the Host line and the query stays in the request target, as the
  // expected text shows.
  auto url = ParseWsUrl("wss://relay.example.com:8443/tunnel?v=1");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(BuildUpgradeRequest(*url, "KEY", "Agent/1"),
            "GET /tunnel?v=1 HTTP/1.1\r\n"
            "Host: relay.example.com:8443\r\n"
            "User-Agent: Agent/1\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "\r\n");
}

TEST(WsHandshake, AcceptanceTable) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    UpgradeAnswer answer;
    bool accepted;
  };
  // Each answer holds a status, the Upgrade values, the Connection values and the accept values.
  // Only status 101 passes, and only with the websocket and upgrade tokens present and the accept
  // matching the key. Tokens are matched case-insensitively as whole comma-separated items, so
  // websocketx fails.
  const Case cases[] = {
      {"plain", {101, {"websocket"}, {"Upgrade"}, {good}}, true},
      {"letter case and token lists",
       {101, {"h2c, WebSocket"}, {"keep-alive,  UPGRADE "}, {good}}, true},
      {"tokens spread over repeated fields", {101, {"h2c", "websocket"}, {"close", "upgrade"}, {good}}, true},
      {"status 200", {200, {"websocket"}, {"Upgrade"}, {good}}, false},
      {"no Upgrade", {101, {}, {"Upgrade"}, {good}}, false},
      {"Upgrade without the token", {101, {"websocketx"}, {"Upgrade"}, {good}}, false},
      {"Connection without upgrade", {101, {"websocket"}, {"keep-alive"}, {good}}, false},
      {"wrong accept", {101, {"websocket"}, {"Upgrade"}, {"AAAA" + good.substr(4)}}, false},
      {"no accept", {101, {"websocket"}, {"Upgrade"}, {}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUpgradeAccepted(c.answer, key), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace burrow::net
