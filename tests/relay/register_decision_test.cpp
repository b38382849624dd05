// The REGISTER decision: every refusal code in its order, acceptance,
// replacement of the same token's tunnels and no replacement of another's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay/register_decision.hpp"

namespace burrow::relay {
namespace {

// Fixed Unix time used as the decision's clock; tok-expired's expiry falls on exactly this second.
constexpr std::int64_t kNow = 1714564800;  // 2024-05-01T12:00:00Z

// Stores only TokenDigest of the token, as the store does. Each record may hold any subdomain, has
// no domains and sets no expiry unless a test changes that.
TokenRecord Record(const std::string& token, const std::string& user) {
  TokenRecord r;
  r.digest = TokenDigest(token);
  r.user = user;
  r.plan = "free";
  r.anySubdomain = true;
  r.created = "2024-01-01T00:00:00Z";
  return r;
}

// Builds five tokens: any subdomain plus two domains, a fixed subdomain list, expiry exactly at
// now, expiry one second later, and another token sharing example.org. Every holder look-up is
// recorded in lookedUp_, so tests can check which look-ups ran and in what order.
class RegisterDecisionTest : public testing::Test {
 protected:
  RegisterDecisionTest() {
    TokenRecord any = Record("tok-any", "alice");
    any.domains = {"example.org", "www.customer.net"};
    TokenRecord listed = Record("tok-listed", "bob");
    listed.anySubdomain = false;
    listed.subdomains = {"demo", "shop"};
    TokenRecord expired = Record("tok-expired", "carol");
    expired.expires = "2024-05-01T12:00:00Z";  // == now: expired
    TokenRecord later = Record("tok-later", "dave");
    later.expires = "2024-05-01T12:00:01Z";
    TokenRecord other = Record("tok-other", "erin");
    other.domains = {"example.org"};
    // context_ keeps a pointer to store_, so the store must stay in place for the fixture's
    // lifetime.
    store_ = TokenStore({any, listed, expired, later, other});

    context_.tokens = &store_;
    context_.nowUnix = kNow;
    context_.baseDomain = "tunnels.example.com";
    // Tests fill subdomains_ and domains_ before calling Decide. A missing entry returns nullopt,
    // meaning the name is free.
    context_.subdomainHolder = [this](std::string_view name) -> std::optional<Holder> {
      lookedUp_.push_back("sub:" + std::string(name));
      auto it = subdomains_.find(std::string(name));
      if (it == subdomains_.end()) return std::nullopt;
      return it->second;
    };
    context_.domainHolder = [this](std::string_view name) -> std::optional<Holder> {
      lookedUp_.push_back("dom:" + std::string(name));
      auto it = domains_.find(std::string(name));
      if (it == domains_.end()) return std::nullopt;
      return it->second;
    };
  }

  // The version is fixed, so only token, subdomain and domain vary between cases.
  RegisterDecision Decide(const std::string& token, const std::string& subdomain,
                          const std::string& domain = "") {
    tunnel::RegisterPayload p;
    p.Token = token;
    p.Subdomain = subdomain;
    p.Domain = domain;
    p.Version = "1.0.0";
    return DecideRegister(p, context_);
  }

  TokenStore store_;
  RegisterContext context_;
  std::map<std::string, Holder> subdomains_;
  std::map<std::string, Holder> domains_;
  std::vector<std::string> lookedUp_;
};

// The table fixes the check order. An empty token wins over a bad subdomain and domain, and expiry
// is checked before the subdomain. Names are lower-cased, and a domain's trailing dot is removed,
// before they appear in reasons. A domain held by another token is refused as DOMAIN_NOT_ALLOWED,
// not as taken.
TEST_F(RegisterDecisionTest, RefusalCodes) {
  // Holder pairs a tunnel id with the digest of the token that holds the name.
  subdomains_["busy"] = {7, TokenDigest("tok-other")};
  domains_["www.customer.net"] = {8, TokenDigest("tok-other")};
  const struct {
    const char* name;
    std::string token, subdomain, domain;
    std::string code;
    std::string reason;
  } cases[] = {
      {"EmptyToken", "", "demo", "", "AUTH_REQUIRED", "a token is required"},
      {"EmptyTokenBeforeEverything", "", "-bad", "bad", "AUTH_REQUIRED", "a token is required"},
      {"UnknownToken", "tok-nope", "demo", "", "INVALID_TOKEN", "the token is not valid"},
      {"NearMissToken", "tok-any ", "demo", "", "INVALID_TOKEN", "the token is not valid"},
      {"Expired", "tok-expired", "demo", "", "TOKEN_EXPIRED",
       "the token expired at 2024-05-01T12:00:00Z"},
      {"ExpiredBeforeSubdomain", "tok-expired", "-bad", "", "TOKEN_EXPIRED",
       "the token expired at 2024-05-01T12:00:00Z"},
      {"EmptySubdomain", "tok-any", "", "", "INVALID_SUBDOMAIN",
       "subdomain \"\" is not valid: use 1 to 63 of a-z, 0-9 and -, with no - at either end"},
      {"HyphenAtEnd", "tok-any", "demo-", "", "INVALID_SUBDOMAIN",
       "subdomain \"demo-\" is not valid: use 1 to 63 of a-z, 0-9 and -, with no - at either end"},
      {"Dotted", "tok-any", "a.b", "", "INVALID_SUBDOMAIN",
       "subdomain \"a.b\" is not valid: use 1 to 63 of a-z, 0-9 and -, with no - at either end"},
      {"TooLong", "tok-any", std::string(64, 'a'), "", "INVALID_SUBDOMAIN",
       "subdomain \"" + std::string(64, 'a') +
           "\" is not valid: use 1 to 63 of a-z, 0-9 and -, with no - at either end"},
      {"Reserved", "tok-any", "WWW", "", "INVALID_SUBDOMAIN", "subdomain \"www\" is reserved"},
      {"NotInList", "tok-listed", "blog", "", "SUBDOMAIN_NOT_ALLOWED",
       "this token may not hold subdomain \"blog\""},
      {"InvalidDomain", "tok-any", "demo", "example", "DOMAIN_NOT_ALLOWED",
       "domain \"example\" is not valid"},
      {"DomainIsBase", "tok-any", "demo", "Tunnels.Example.com.", "DOMAIN_NOT_ALLOWED",
       "domain \"tunnels.example.com\" is the relay's own; register a subdomain instead"},
      {"DomainUnderBase", "tok-any", "demo", "x.tunnels.example.com", "DOMAIN_NOT_ALLOWED",
       "domain \"x.tunnels.example.com\" is the relay's own; register a subdomain instead"},
      {"DomainNotInList", "tok-any", "demo", "evil.org", "DOMAIN_NOT_ALLOWED",
       "this token may not hold domain \"evil.org\""},
      {"DomainWithListedSubdomainToken", "tok-listed", "demo", "example.org", "DOMAIN_NOT_ALLOWED",
       "this token may not hold domain \"example.org\""},
      {"SubdomainTaken", "tok-any", "busy", "", "SUBDOMAIN_TAKEN",
       "subdomain \"busy\" is in use by another tunnel"},
      {"SubdomainTakenCaseInsensitive", "tok-any", "BUSY", "", "SUBDOMAIN_TAKEN",
       "subdomain \"busy\" is in use by another tunnel"},
      {"DomainInUse", "tok-any", "demo", "WWW.customer.net.", "DOMAIN_NOT_ALLOWED",
       "domain \"www.customer.net\" is in use by another tunnel"},
  };
  // Every refusal must also return no token pointer and no tunnels to replace.
  for (const auto& c : cases) {
    const RegisterDecision d = Decide(c.token, c.subdomain, c.domain);
    EXPECT_FALSE(d.accepted) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.token, nullptr) << c.name;
    EXPECT_TRUE(d.replaces.empty()) << c.name;
    // Skipped for the empty token, because find("") returns 0 and would fail the check.
    if (!c.token.empty()) {
      EXPECT_EQ(d.reason.find(c.token), std::string::npos) << c.name << ": reason names the token";
    }
  }
}

// The subdomain is 5000 characters, yet the reason stays under 300, so the quoted name must be
// cut.
TEST_F(RegisterDecisionTest, LongNamesAreCutInTheReason) {
  const RegisterDecision d = Decide("tok-any", std::string(5000, 'x'));
  EXPECT_EQ(d.code, "INVALID_SUBDOMAIN");
  EXPECT_LT(d.reason.size(), 300u);
}

TEST_F(RegisterDecisionTest, Accepted) {
  // "Demo" is accepted as "demo", since the decision lower-cases before it validates.
  const RegisterDecision d = Decide("tok-listed", "Demo");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.code, "");
  EXPECT_EQ(d.reason, "");
  ASSERT_NE(d.token, nullptr);
  EXPECT_EQ(d.token->user, "bob");
  EXPECT_EQ(d.subdomain, "demo");
  EXPECT_EQ(d.domain, "");
  EXPECT_TRUE(d.replaces.empty());
  // With no domain requested, only the subdomain look-up runs.
  EXPECT_EQ(lookedUp_, std::vector<std::string>{"sub:demo"});  // no domain, no domain look-up
}

TEST_F(RegisterDecisionTest, AcceptedWithDomainAndExpiryAhead) {
  RegisterDecision d = Decide("tok-any", "anything-1", "Example.ORG.");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.subdomain, "anything-1");
  EXPECT_EQ(d.domain, "example.org");
  // The subdomain is looked up before the domain, and the domain is already normalised when looked
  // up.
  EXPECT_EQ(lookedUp_, (std::vector<std::string>{"sub:anything-1", "dom:example.org"}));

  // Expiry one second after now is accepted and expiry equal to now is refused, so a token is live
  // only while now is before its expiry.
  d = Decide("tok-later", "demo");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.token->user, "dave");
}

// replaces lists the tunnel ids that hold the requested names under the same digest, subdomain
// first: {11, 12}.
TEST_F(RegisterDecisionTest, SameTokenReplaces) {
  const std::string digest = TokenDigest("tok-any");
  subdomains_["demo"] = {11, digest};
  domains_["example.org"] = {12, digest};
  RegisterDecision d = Decide("tok-any", "demo", "example.org");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.replaces, (std::vector<std::uint64_t>{11, 12}));

  // One tunnel holding both names is listed once.
  domains_["example.org"] = {11, digest};
  d = Decide("tok-any", "demo", "example.org");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.replaces, std::vector<std::uint64_t>{11});

  // Only the domain is held by the same token.
  subdomains_.clear();
  d = Decide("tok-any", "fresh", "example.org");
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_EQ(d.replaces, std::vector<std::uint64_t>{11});
}

// A name held by another token refuses the whole request, even when the other name is the caller's
// own.
TEST_F(RegisterDecisionTest, AnotherTokenIsNeverReplaced) {
  // The subdomain is the same token's, the domain another's: refused, and
  // nothing is replaced.
  subdomains_["demo"] = {21, TokenDigest("tok-any")};
  domains_["example.org"] = {22, TokenDigest("tok-other")};
  RegisterDecision d = Decide("tok-any", "demo", "example.org");
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.code, "DOMAIN_NOT_ALLOWED");
  EXPECT_TRUE(d.replaces.empty());

  // The other way round.
  subdomains_["demo"] = {21, TokenDigest("tok-other")};
  domains_["example.org"] = {22, TokenDigest("tok-any")};
  d = Decide("tok-any", "demo", "example.org");
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.code, "SUBDOMAIN_TAKEN");
  EXPECT_TRUE(d.replaces.empty());
}

// Without a store no token can be found, so the result is INVALID_TOKEN rather than AUTH_REQUIRED.
TEST_F(RegisterDecisionTest, WithoutStoreOrHolders) {
  RegisterContext bare;
  bare.nowUnix = kNow;
  tunnel::RegisterPayload p;
  p.Token = "tok-any";
  p.Subdomain = "demo";
  EXPECT_EQ(DecideRegister(p, bare).code, "INVALID_TOKEN");

  bare.tokens = &store_;  // no holder functions: every name is free
  p.Domain = "example.org";
  const RegisterDecision d = DecideRegister(p, bare);
  ASSERT_TRUE(d.accepted) << d.reason;
  EXPECT_TRUE(d.replaces.empty());
}

// An expiry that cannot be parsed is refused as TOKEN_EXPIRED, not ignored.
TEST_F(RegisterDecisionTest, UnreadableExpiryCountsAsExpired) {
  TokenRecord odd = Record("tok-odd", "frank");
  odd.expires = "soon";
  const TokenStore store({odd});
  context_.tokens = &store;
  EXPECT_EQ(Decide("tok-odd", "demo").code, "TOKEN_EXPIRED");
}

}  // namespace
}  // namespace burrow::relay
