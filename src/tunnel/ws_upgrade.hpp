#pragma once
// The pieces of the WebSocket opening handshake (RFC 6455 section 4) that
// both sides compute: the accept value derived from the client's key, and
// the comma-separated token lists of the Upgrade and Connection headers.
#include <string>
#include <string_view>
#include <vector>

namespace burrow::ws {

// Base64 of SHA-1(key + the RFC 6455 GUID).
std::string AcceptValue(std::string_view key);

// True when one of the values, read as comma-separated tokens, holds token
// (letter case ignored).
bool ListsToken(const std::vector<std::string>& values, std::string_view token);

// The value with spaces and tabs taken off both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace burrow::ws
