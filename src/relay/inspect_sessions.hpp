#pragma once
// Who may open a tunnel's inspector: sessions made by a login with the
// tunnel's token, and a throttle on failed logins.
//
// The browser keeps only a session id in an HttpOnly cookie, never the
// token; the session remembers the token's digest, so it stops working
// when the name passes to another token. Each session carries its own
// token against cross-site requests, which the page sends with every
// state-changing request. Ids and tokens are 32 random bytes in hex
// (RAND_bytes). Pure apart from the random bytes: time is passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace burrow::relay {

struct InspectSession {
  std::string id;          // 64 hex digits, the cookie's value
  std::string csrf;        // 64 hex digits
  std::string subdomain;
  std::string ownerDigest; // the token's digest ("" on a development relay)
  std::int64_t expiresUnixMillis = 0;
};

class InspectSessions {
 public:
  static constexpr std::int64_t kLifetimeMillis = 12ll * 3600 * 1000;
  static constexpr std::size_t kMaxSessions = 4096;  // the oldest goes first past it

  const InspectSession& Create(std::string_view subdomain, std::string_view ownerDigest, std::int64_t nowMillis);
  // The live session with that id for that subdomain; nullptr when unknown,
  // expired or made for another name. The id is found by hash, then
  // compared in constant time (why that is enough: see the definition).
  const InspectSession* Find(std::string_view id, std::string_view subdomain, std::int64_t nowMillis) const;
  void Remove(std::string_view id);
  // Drops every session of a subdomain (its name passed to another token).
  void RemoveSubdomain(std::string_view subdomain);
  std::size_t size() const { return sessions_.size(); }

 private:
  std::unordered_map<std::string, InspectSession> sessions_;
};

// Failed logins per client address: at most kFailures in a sliding minute;
// the map is bounded (the oldest addresses are forgotten first).
class LoginThrottle {
 public:
  static constexpr std::size_t kFailures = 10;
  static constexpr std::int64_t kWindowMillis = 60 * 1000;
  static constexpr std::size_t kMaxAddresses = 10000;

  bool Allowed(std::string_view address, std::int64_t nowMillis) const;
  void Failed(std::string_view address, std::int64_t nowMillis);

 private:
  // The times of an address's latest failures, oldest first, at most
  // kFailures of them: all a sliding window needs.
  using Window = std::vector<std::int64_t>;
  std::unordered_map<std::string, Window> windows_;
};

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name);

// True when a and b are equal, compared in time independent of where they
// differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace burrow::relay
