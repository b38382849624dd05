/*
 * Turns an agent's REGISTER payload into an acceptance or a refusal. It runs the checks in a fixed
 * order and returns at the first one that fails: the token is present, known and unexpired, then
 * the subdomain, then any custom domain, then the current holders. Only after every check passes
 * does it fill the accepted fields, so a refusal carries just a code and a reason. The holders
 * come from the caller's callbacks. A holder under the same token digest is not a refusal; its
 * tunnel goes into replaces.
 */
#include "relay/register_decision.hpp"

#include <algorithm>

#include "common/quote.hpp"
#include "relay/http_syntax.hpp"
#include "relay/names.hpp"

namespace burrow::relay {

namespace {

// A name from the agent, quoted for a reason text and cut to a length that
// a log line and the agent's report can carry.
std::string QuoteName(std::string_view name) {
  // A 300-character subdomain is quoted as its first 100 characters followed by "...".
  constexpr std::size_t kMax = 100;
  if (name.size() <= kMax) return Quote(name);
  return Quote(name.substr(0, kMax)) + "...";
}

RegisterDecision Refuse(std::string_view code, std::string reason) {
  RegisterDecision d;
  d.code = code;
  d.reason = std::move(reason);
  return d;
}

bool ListHas(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

RegisterDecision DecideRegister(const tunnel::RegisterPayload& payload,
                                const RegisterContext& context) {
  if (payload.Token.empty()) return Refuse(kAuthRequired, "a token is required");
  // With no store in the context no token is found, so every registration ends in INVALID_TOKEN.
  const TokenRecord* token = context.tokens ? context.tokens->Find(payload.Token) : nullptr;
  if (token == nullptr) return Refuse(kInvalidToken, "the token is not valid");
  if (!token->expires.empty()) {
    // A time the relay cannot read counts as past: refuse rather than let in.
    const auto expires = ParseRfc3339(token->expires);
    // The comparison is <=, so a token whose expiry equals nowUnix is already refused.
    if (!expires || *expires <= context.nowUnix) {
      return Refuse(kTokenExpired, "the token expired at " + token->expires);
    }
  }

  const std::string subdomain = LowerAscii(payload.Subdomain);
  // Tested before the syntax check, which would also reject a reserved name, so that "admin" gets
  // the specific "is reserved" reason.
  if (IsReservedSubdomain(subdomain)) {
    return Refuse(kInvalidSubdomain, "subdomain " + QuoteName(subdomain) + " is reserved");
  }
  if (!IsValidSubdomain(subdomain)) {
    // This reason quotes the agent's own spelling rather than the lower-cased copy, so the agent
    // sees exactly what it sent.
    return Refuse(kInvalidSubdomain,
                  "subdomain " + QuoteName(payload.Subdomain) +
                      " is not valid: use 1 to 63 of a-z, 0-9 and -, with no - at either end");
  }
  if (!token->anySubdomain && !ListHas(token->subdomains, subdomain)) {
    return Refuse(kSubdomainNotAllowed,
                  "this token may not hold subdomain " + QuoteName(subdomain));
  }

  std::string domain = LowerAscii(payload.Domain);
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Given is judged on the raw payload. A payload of just "." is emptied by the line above but
  // still counts as given, and then fails IsValidDomain.
  const bool domainGiven = !payload.Domain.empty();
  if (domainGiven) {
    std::string base = LowerAscii(context.baseDomain);
    if (!base.empty() && base.back() == '.') base.pop_back();
    if (!IsValidDomain(domain)) {
      return Refuse(kDomainNotAllowed, "domain " + QuoteName(payload.Domain) + " is not valid");
    }
    // The base is matched with a leading dot, so under base "base.com" the domain "x.base.com" is
    // refused, while "mybase.com" passes on to the token's list.
    if (!base.empty() && (domain == base || domain.ends_with("." + base))) {
      return Refuse(kDomainNotAllowed, "domain " + QuoteName(domain) +
                                           " is the relay's own; register a subdomain instead");
    }
    if (!ListHas(token->domains, domain)) {
      return Refuse(kDomainNotAllowed, "this token may not hold domain " + QuoteName(domain));
    }
  }

  RegisterDecision d;
  if (context.subdomainHolder) {
    if (auto holder = context.subdomainHolder(subdomain)) {
      // The same digest means the same token holds the name, usually the agent reconnecting; its
      // old tunnel is replaced rather than the new one refused.
      if (holder->tokenDigest != token->digest) {
        return Refuse(kSubdomainTaken,
                      "subdomain " + QuoteName(subdomain) + " is in use by another tunnel");
      }
      d.replaces.push_back(holder->tunnelId);
    }
  }
  if (domainGiven && context.domainHolder) {
    if (auto holder = context.domainHolder(domain)) {
      if (holder->tokenDigest != token->digest) {
        return Refuse(kDomainNotAllowed,
                      "domain " + QuoteName(domain) + " is in use by another tunnel");
      }
      // One tunnel may hold both the subdomain and the domain; it is listed once so replaces has
      // no duplicates.
      if (std::find(d.replaces.begin(), d.replaces.end(), holder->tunnelId) == d.replaces.end()) {
        d.replaces.push_back(holder->tunnelId);
      }
    }
  }
  d.accepted = true;
  d.token = token;
  d.subdomain = subdomain;
  d.domain = std::move(domain);
  return d;
}

}  // namespace burrow::relay
