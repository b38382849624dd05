// The inspector's sessions, the login throttle, cookies and secret
// comparison.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "relay/inspect_sessions.hpp"

namespace burrow::relay {
namespace {

// 64 lowercase hex characters, so any upper case or other character fails.
bool isHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InspectSessions, CreatesRandomIdsAndTokens) {
  InspectSessions sessions;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Ids and tokens share one set, so every id and CSRF token must differ from all the others,
    // and an id must never equal any token.
    const InspectSession& s = sessions.Create("demo", "digest", 1000);
    EXPECT_TRUE(isHex64(s.id)) << s.id;
    EXPECT_TRUE(isHex64(s.csrf)) << s.csrf;
    EXPECT_TRUE(seen.insert(s.id).second);
    EXPECT_TRUE(seen.insert(s.csrf).second);
    EXPECT_EQ(s.subdomain, "demo");
    EXPECT_EQ(s.ownerDigest, "digest");
    // Expiry is the creation time plus kLifetimeMillis.
    EXPECT_EQ(s.expiresUnixMillis, 1000 + InspectSessions::kLifetimeMillis);
  }
  EXPECT_EQ(sessions.size(), 20u);
}

TEST(InspectSessions, FindsOnlyALiveSessionForItsName) {
  InspectSessions sessions;
  const std::int64_t now = 1'700'000'000'000;
  const std::string id = sessions.Create("demo", "d", now).id;
  std::string wrongLast = id;
  // Changing only the last character to another hex digit shows that Find compares the whole id.
  wrongLast.back() = wrongLast.back() == '0' ? '1' : '0';
  // A session is live through expiry - 1 and gone at exactly the expiry time. It is found only for
  // its own subdomain and only by an id of the exact length: a prefix, an extension or an empty id
  // all miss.
  const struct {
    std::string id;
    std::string subdomain;
    std::int64_t at;
    bool found;
  } cases[] = {
      {id, "demo", now, true},
      {id, "demo", now + InspectSessions::kLifetimeMillis - 1, true},
      {id, "demo", now + InspectSessions::kLifetimeMillis, false},
      {id, "other", now, false},
      {wrongLast, "demo", now, false},
      {id.substr(0, 63), "demo", now, false},
      {id + "0", "demo", now, false},
      {"", "demo", now, false},
  };
  for (const auto& c : cases) {
    const InspectSession* s = sessions.Find(c.id, c.subdomain, c.at);
    EXPECT_EQ(s != nullptr, c.found) << c.id << " " << c.subdomain << " " << c.at;
    if (s) {
      EXPECT_EQ(s->id, id);
    }
  }
  sessions.Remove(id);
  EXPECT_EQ(sessions.Find(id, "demo", now), nullptr);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST(InspectSessions, RemoveSubdomainDropsOnlyThatNamesSessions) {
  InspectSessions sessions;
  const std::string a1 = sessions.Create("a", "d", 0).id;
  const std::string a2 = sessions.Create("a", "d", 0).id;
  const std::string b = sessions.Create("b", "d", 0).id;
  // Only the sessions of "a" go; the session of "b" and the count of one remaining show that the
  // others are untouched.
  sessions.RemoveSubdomain("a");
  EXPECT_EQ(sessions.Find(a1, "a", 1), nullptr);
  EXPECT_EQ(sessions.Find(a2, "a", 1), nullptr);
  EXPECT_NE(sessions.Find(b, "b", 1), nullptr);
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(InspectSessions, PastTheBoundTheOldestGoes) {
  InspectSessions sessions;
  std::vector<std::string> ids;
  // Creation times rise from 0, so the first session created is also the oldest. The next Create
  // beyond kMaxSessions drops exactly that one. The rest are still live when checked at time 10.
  for (std::size_t i = 0; i < InspectSessions::kMaxSessions; ++i) {
    ids.push_back(sessions.Create("demo", "d", static_cast<std::int64_t>(i)).id);
  }
  const std::string newest = sessions.Create("demo", "d", 1'000'000).id;
  EXPECT_EQ(sessions.size(), InspectSessions::kMaxSessions);
  EXPECT_EQ(sessions.Find(ids[0], "demo", 10), nullptr);
  EXPECT_NE(sessions.Find(ids[1], "demo", 10), nullptr);
  EXPECT_NE(sessions.Find(ids.back(), "demo", 10), nullptr);
  EXPECT_NE(sessions.Find(newest, "demo", 1'000'000), nullptr);
}

TEST(LoginThrottle, RefusesPastTheFailuresOfASlidingMinute) {
  LoginThrottle throttle;
  const std::int64_t t0 = 1'000'000;
  // Failures spread over 50 s: 5 at t0, 5 at t0 + 50 s.
  for (std::size_t i = 0; i < LoginThrottle::kFailures / 2; ++i) throttle.Failed("10.0.0.1", t0);
  EXPECT_TRUE(throttle.Allowed("10.0.0.1", t0 + 50'000));
  for (std::size_t i = 0; i < LoginThrottle::kFailures / 2; ++i) throttle.Failed("10.0.0.1", t0 + 50'000);
  const struct {
    std::int64_t at;
    bool allowed;
  } timeline[] = {
      {t0 + 50'000, false},
      {t0 + LoginThrottle::kWindowMillis - 1, false},
      // The first five have left the window; the last five are still in it.
      {t0 + LoginThrottle::kWindowMillis, true},
      {t0 + 50'000 + LoginThrottle::kWindowMillis, true},
  };
  for (const auto& c : timeline) EXPECT_EQ(throttle.Allowed("10.0.0.1", c.at), c.allowed) << c.at - t0;
  // Failures are counted per address, so a different address is still allowed.
  EXPECT_TRUE(throttle.Allowed("10.0.0.2", t0 + 50'000));

  // Five more just after the first five left: ten inside the minute again.
  for (std::size_t i = 0; i < LoginThrottle::kFailures / 2; ++i) {
    // With the batch from t0 + 50 s still in the window, this batch brings the count to the limit
    // again. Refusal lasts until t0 + 50 s + kWindowMillis - 1.
    throttle.Failed("10.0.0.1", t0 + LoginThrottle::kWindowMillis);
  }
  EXPECT_FALSE(throttle.Allowed("10.0.0.1", t0 + LoginThrottle::kWindowMillis));
  EXPECT_FALSE(throttle.Allowed("10.0.0.1", t0 + 50'000 + LoginThrottle::kWindowMillis - 1));
}

TEST(LoginThrottle, ForgetsTheOldestAddressPastTheBound) {
  LoginThrottle throttle;
  // Maps each index to a distinct 10.1.x.y address.
  auto address = [](std::size_t i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses; ++i) {
    // Each address fails up to the limit at time i, so every one is refused at now.
    for (std::size_t f = 0; f < LoginThrottle::kFailures; ++f) throttle.Failed(address(i), static_cast<std::int64_t>(i));
  }
  const std::int64_t now = LoginThrottle::kMaxAddresses;
  EXPECT_FALSE(throttle.Allowed(address(0), now));
  // One address past kMaxAddresses drops the address with the oldest failures, address(0).
  // Forgetting the address forgets its failures, so it is allowed again, while address(1) is still
  // counted.
  throttle.Failed("192.0.2.1", now);
  EXPECT_TRUE(throttle.Allowed(address(0), now));
  EXPECT_FALSE(throttle.Allowed(address(1), now));
  EXPECT_FALSE(throttle.Allowed(address(LoginThrottle::kMaxAddresses - 1), now));
}

// Pairs split on ';' with or without a blank, and blanks around the name and value are trimmed. A
// double-quoted value loses its quotes, and a value may contain '='. The first match wins. The
// name must match exactly and in case, and a bare name without '=' is not a match.
TEST(InspectCookies, CookieValue) {
  const struct {
    std::string header;
    std::optional<std::string> value;
  } cases[] = {
      {"burrow_inspect=abc", "abc"},
      {"a=1; burrow_inspect=abc; b=2", "abc"},
      {"a=1;burrow_inspect=abc", "abc"},
      {"  burrow_inspect = abc ;", "abc"},
      {"burrow_inspect=\"abc\"", "abc"},
      {"burrow_inspect=", ""},
      {"burrow_inspect=1; burrow_inspect=2", "1"},
      {"burrow_inspect=a=b", "a=b"},
      {"", std::nullopt},
      {"burrow_inspect", std::nullopt},
      {"xburrow_inspect=abc", std::nullopt},
      {"burrow_inspectx=abc", std::nullopt},
      {"Burrow_Inspect=abc", std::nullopt},
      {"a=burrow_inspect=abc", std::nullopt},
      {";;;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, "burrow_inspect"), c.value) << c.header;
}

// Strings of different lengths are never equal. A difference at the first or last byte, or after
// an embedded NUL, must be found.
TEST(InspectCookies, SameSecret) {
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace burrow::relay
