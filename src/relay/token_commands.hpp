#pragma once
// The `token add|list|revoke` commands of burrowlink-relay: what each does
// with the token file and what it prints. The command tree (relay_cli) reads
// the flags and calls these; they write only to the streams they are given.
//
// A token is printed once, by `token add`, alone on the last line of its
// output, so that `token add ... | tail -n 1` captures it. Nothing else ever
// prints a token: the file holds digests, and `token list` shows ids (the
// first 12 hex digits of a digest).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "common/error.hpp"
#include "relay/tokens.hpp"

namespace burrow::relay {

struct TokenAddOptions {
  std::string tokens;  // the token file
  std::string user;
  std::string plan;
  std::vector<std::string> subdomains;  // empty: any
  std::vector<std::string> domains;
  std::string expires;  // RFC 3339, empty: never
};

// A new token and its record, from checked and normalised options:
// user and plan pass CheckTokenText; subdomains are valid and not reserved,
// domains valid (both lower-cased, a domain's trailing dot removed,
// duplicates dropped); expires reads as RFC 3339 and lies after nowUnix.
struct NewTokenResult {
  std::string token;
  TokenRecord record;
};
Result<NewTokenResult> MakeToken(const TokenAddOptions& options, std::int64_t nowUnix);

// Where the commands keep the records: a token file, or the token bucket a
// cluster of relays shares.
struct TokenShelf {
  std::string name;  // in messages: the file's path, or "the cluster at nats://..."
  std::function<Result<std::vector<TokenRecord>>()> load;
  std::function<MaybeError(const TokenRecord&)> add;  // refuses a digest already there
  std::function<MaybeError(const TokenRecord&)> remove;
  std::string afterRevoke;  // when relays act on a revocation
};
TokenShelf FileShelf(std::string path);

// token add: creates the file when missing (mode 0600), appends the record,
// prints a summary and then the token alone on its last line.
MaybeError RunTokenAdd(const TokenAddOptions& options, const TokenShelf& shelf, const cli::Streams& streams,
                       std::int64_t nowUnix);
inline MaybeError RunTokenAdd(const TokenAddOptions& options, const cli::Streams& streams, std::int64_t nowUnix) {
  return RunTokenAdd(options, FileShelf(options.tokens), streams, nowUnix);
}

// token list: a table with id, user, plan, expires, subdomains, domains,
// created; "No tokens in FILE." for an empty file.
MaybeError RunTokenList(const TokenShelf& shelf, const cli::Streams& streams, std::int64_t nowUnix);
inline MaybeError RunTokenList(const std::string& tokensPath, const cli::Streams& streams, std::int64_t nowUnix) {
  return RunTokenList(FileShelf(tokensPath), streams, nowUnix);
}

// token revoke: removes the token whose id is `id`, or whose digest starts
// with `id` (at least 6 hex digits); an error when none or several match.
MaybeError RunTokenRevoke(const TokenShelf& shelf, std::string_view id, const cli::Streams& streams);
inline MaybeError RunTokenRevoke(const std::string& tokensPath, std::string_view id, const cli::Streams& streams) {
  return RunTokenRevoke(FileShelf(tokensPath), id, streams);
}

}  // namespace burrow::relay
