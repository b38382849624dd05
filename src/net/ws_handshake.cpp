/*
 * Builds the upgrade request text and judges the relay's answer; IsUpgradeAccepted must get the
 * same key that went into BuildUpgradeRequest, since the accept value is compared with AcceptValue
 * of that key.
 */
#include "net/ws_handshake.hpp"

#include "tunnel/ws_upgrade.hpp"

namespace burrow::net {

std::string BuildUpgradeRequest(const WsUrl& url, std::string_view key,
                                std::string_view userAgent) {
  std::string r;
  r += "GET " + url.target + " HTTP/1.1\r\n";
  r += "Host: " + url.hostHeader + "\r\n";
  r += "User-Agent: " + std::string(userAgent) + "\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  r += "\r\n";
  return r;
}

bool IsUpgradeAccepted(const UpgradeAnswer& answer, std::string_view key) {
  // Only the first Sec-WebSocket-Accept value counts, with spaces trimmed; the empty check keeps
  // front() off an empty list.
  return answer.status == 101 && ws::ListsToken(answer.upgrade, "websocket") &&
         ws::ListsToken(answer.connection, "upgrade") && !answer.accept.empty() &&
         ws::TrimSpace(answer.accept.front()) == ws::AcceptValue(key);
}

}  // namespace burrow::net
