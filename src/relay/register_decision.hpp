#pragma once
// The REGISTER decision: given what an agent sent, the tokens and who holds
// which name, accept (and say which older tunnels this one replaces) or
// refuse with one of the protocol's codes. Pure: the caller looks up the
// holders in its registry and does the closing and the answering.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/tokens.hpp"
#include "tunnel/messages.hpp"

namespace burrow::relay {

// Who currently holds a name on this relay.
struct Holder {
  std::uint64_t tunnelId = 0;
  std::string tokenDigest;
};

struct RegisterContext {
  const TokenStore* tokens = nullptr;
  std::int64_t nowUnix = 0;
  std::string baseDomain;
  // Current holders, looked up by the caller's registry; nullopt when free.
  // An empty function counts as "always free".
  std::function<std::optional<Holder>(std::string_view subdomain)> subdomainHolder;
  std::function<std::optional<Holder>(std::string_view domain)> domainHolder;
};

// Refusal codes of REGISTER_ERROR.
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kInvalidToken = "INVALID_TOKEN";
inline constexpr std::string_view kTokenExpired = "TOKEN_EXPIRED";
inline constexpr std::string_view kSubdomainTaken = "SUBDOMAIN_TAKEN";
inline constexpr std::string_view kInvalidSubdomain = "INVALID_SUBDOMAIN";
inline constexpr std::string_view kSubdomainNotAllowed = "SUBDOMAIN_NOT_ALLOWED";
inline constexpr std::string_view kDomainNotAllowed = "DOMAIN_NOT_ALLOWED";

struct RegisterDecision {
  bool accepted = false;
  std::string code;     // for a refusal: one of the codes above
  std::string reason;   // human text for REGISTER_ERROR, never holds the token
  const TokenRecord* token = nullptr;  // when accepted (points into the context's store)
  std::string subdomain;               // lower-cased, when accepted
  std::string domain;                  // lower-cased, trailing dot removed, empty when none
  std::vector<std::uint64_t> replaces; // tunnels of the same token that this registration replaces (the subdomain's and/or the domain's holder), no duplicates
};

// Order of checks: empty token → AUTH_REQUIRED; unknown → INVALID_TOKEN;
// expired (expires non-empty and <= now) → TOKEN_EXPIRED; subdomain invalid
// or reserved → INVALID_SUBDOMAIN; not in token's list (unless any) →
// SUBDOMAIN_NOT_ALLOWED; domain given: invalid, equal to or under the base
// domain, or not in the token's domains → DOMAIN_NOT_ALLOWED; subdomain held
// by another token → SUBDOMAIN_TAKEN; domain held by another token →
// DOMAIN_NOT_ALLOWED (reason says it is in use); held by the same token →
// accepted, listed in `replaces`. The subdomain and domain from the agent
// are lower-cased before checks (DNS names are case-insensitive).
RegisterDecision DecideRegister(const tunnel::RegisterPayload& payload,
                                const RegisterContext& context);

}  // namespace burrow::relay
