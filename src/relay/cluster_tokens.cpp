/*
 * Keeps token records for the token commands in a cluster's shared key-value bucket, with one
 * entry per token. TokenBucketKey and TokenBucketValue build an entry from a record.
 * TokenFromBucket turns an entry back into a record, and accepts only a single record whose digest
 * matches the key. OpenClusterTokens opens a ClusterLink and returns a TokenShelf whose load, add
 * and remove lambdas share that link and use only its blocking Now calls.
 */
#include "relay/cluster_tokens.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>

#include "relay/cluster_link.hpp"

namespace burrow::relay {

namespace {
constexpr std::string_view kTokenKeyPrefix = "t.";
}

std::string TokenBucketKey(std::string_view digest) { return std::string(kTokenKeyPrefix) + std::string(digest); }

std::string TokenBucketValue(const TokenRecord& record) { return FormatTokenFile({record}); }

std::optional<TokenRecord> TokenFromBucket(std::string_view key, std::string_view value) {
  if (!key.starts_with(kTokenKeyPrefix)) return std::nullopt;
  auto records = ParseTokenFile(value);
  // The digest check ties the value to its key. A key "t.abc" whose text parses as one record with
  // digest "abd", or as two records, gives nullopt.
  if (!records || records->size() != 1 || (*records)[0].digest != key.substr(kTokenKeyPrefix.size())) {
    return std::nullopt;
  }
  return std::move((*records)[0]);
}

Result<TokenShelf> OpenClusterTokens(const std::string& url) {
  // The link hands results to an io_context; the commands use only its
  // blocking calls, so this one never runs.
  auto io = std::make_shared<boost::asio::io_context>();
  ClusterLinkSettings settings;
  settings.url = url;
  settings.node = "token-command";
  auto opened = ClusterLink::Open(*io, settings);
  if (!opened) return opened.error();
  std::shared_ptr<ClusterLink> link(std::move(*opened));

  TokenShelf shelf;
  shelf.name = "the cluster at " + url;
  // Capturing io keeps alive the io_context the link was opened on, for as long as the shelf holds
  // this lambda. An entry that does not decode as a token is skipped, and the rest of the load
  // goes on.
  shelf.load = [io, link]() -> Result<std::vector<TokenRecord>> {
    auto listed = link->ListNow(Bucket::tokens);
    if (!listed) return Error("the cluster's token bucket did not answer");
    std::vector<TokenRecord> out;
    for (const auto& [key, entry] : *listed) {
      if (auto record = TokenFromBucket(key, entry.value)) out.push_back(std::move(*record));
    }
    return out;
  };
  shelf.add = [link](const TokenRecord& r) -> MaybeError {
    // CreateNow only creates, so an existing key for this digest comes back as a conflict instead
    // of being overwritten.
    KvWrite write = link->CreateNow(Bucket::tokens, TokenBucketKey(r.digest), TokenBucketValue(r));
    if (write.outcome == KvWriteOutcome::conflict) return Error("the cluster holds token " + r.id() + " already");
    if (write.outcome != KvWriteOutcome::written) return Error("the cluster's token bucket did not take the token");
    return std::nullopt;
  };
  shelf.remove = [link](const TokenRecord& r) -> MaybeError {
    if (!link->DeleteNow(Bucket::tokens, TokenBucketKey(r.digest))) {
      return Error("the cluster's token bucket did not remove token " + r.id());
    }
    return std::nullopt;
  };
  shelf.afterRevoke = "Every node of the cluster closes the token's tunnels at once.";
  return shelf;
}

}  // namespace burrow::relay
