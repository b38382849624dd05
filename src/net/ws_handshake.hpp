#pragma once
// The HTTP/1.1 upgrade exchange that opens a WebSocket connection (RFC 6455
// section 4), as pure text work: the request the agent sends and the test
// that decides whether the relay's answer accepts it. The socket side,
// reading the answer with Beast's parser, lives in websocket.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "net/ws_url.hpp"

namespace burrow::net {

// The request head: GET of the URL's target with exactly Host, User-Agent,
// Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
std::string BuildUpgradeRequest(const WsUrl& url, std::string_view key,
                                std::string_view userAgent);

// The parts of the answer the acceptance test looks at; each header as the
// list of its field values in order of arrival.
struct UpgradeAnswer {
  int status = 0;
  std::vector<std::string> upgrade;
  std::vector<std::string> connection;
  std::vector<std::string> accept;
};

// Status 101, Upgrade lists "websocket", Connection lists "upgrade", and
// Sec-WebSocket-Accept equals AcceptValue(key).
bool IsUpgradeAccepted(const UpgradeAnswer& answer, std::string_view key);

}  // namespace burrow::net
