#pragma once
// The token commands' --cluster: the token bucket a cluster of relays
// shares, reached through its NATS server. Each record is kept under
// "t.<digest>" as the token file's own text for that one record, so the
// nodes check it with the token file's parser.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "relay/token_commands.hpp"

namespace burrow::relay {

Result<TokenShelf> OpenClusterTokens(const std::string& url);

// A record's key and value in the bucket, and the record back: nullopt
// for a value that is not exactly one valid record of that digest.
std::string TokenBucketKey(std::string_view digest);
std::string TokenBucketValue(const TokenRecord& record);
std::optional<TokenRecord> TokenFromBucket(std::string_view key, std::string_view value);

}  // namespace burrow::relay
