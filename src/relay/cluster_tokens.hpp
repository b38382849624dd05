#pragma once
// The token commands' --cluster: the token bucket a cluster of relays
// shares, reached through its NATS server. Each record is kept under
// "t.<digest>" as the token file's own text for that one record, so the
// nodes check it with the token file's parser.
#include <string>

#include "common/error.hpp"
#include "relay/token_commands.hpp"

namespace burrow::relay {

Result<TokenShelf> OpenClusterTokens(const std::string& url);

}  // namespace burrow::relay
