#include "relay/inspect_sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "relay/http_syntax.hpp"

namespace burrow::relay {
namespace {

// 32 random bytes in lower-case hex. Without random bytes there is no safe
// session, and nothing sensible to go on with.
std::string randomHex() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

const InspectSession& InspectSessions::Create(std::string_view subdomain, std::string_view ownerDigest,
                                              std::int64_t nowMillis) {
  // Past the bound the session nearest its end goes, which, all having the
  // same lifetime, is the oldest. A linear walk: this runs once per login,
  // and logins are throttled.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.expiresUnixMillis < oldest->second.expiresUnixMillis) oldest = it;
    }
    sessions_.erase(oldest);
  }
  InspectSession s;
  s.id = randomHex();
  s.csrf = randomHex();
  s.subdomain = std::string(subdomain);
  s.ownerDigest = std::string(ownerDigest);
  s.expiresUnixMillis = nowMillis + kLifetimeMillis;
  std::string key = s.id;
  return sessions_.insert_or_assign(std::move(key), std::move(s)).first->second;
}

// The id is looked up by hash, which takes time that depends on the id
// given; that reveals at most which bucket holds some session, not the id:
// 256 random bits cannot be found a bucket at a time. The stored id is then
// compared in constant time, so an equal hash tells nothing either.
const InspectSession* InspectSessions::Find(std::string_view id, std::string_view subdomain,
                                            std::int64_t nowMillis) const {
  if (id.size() != 64) return nullptr;  // every id has that length; no secret in it
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  const InspectSession& s = it->second;
  if (!SameSecret(s.id, id) || s.subdomain != subdomain || nowMillis >= s.expiresUnixMillis) return nullptr;
  return &s;
}

void InspectSessions::Remove(std::string_view id) { sessions_.erase(std::string(id)); }

void InspectSessions::RemoveSubdomain(std::string_view subdomain) {
  std::erase_if(sessions_, [&](const auto& item) { return item.second.subdomain == subdomain; });
}

bool LoginThrottle::Allowed(std::string_view address, std::int64_t nowMillis) const {
  const auto it = windows_.find(std::string(address));
  if (it == windows_.end()) return true;
  const Window& w = it->second;
  // Only the failures of the last minute count.
  const auto inWindow = std::count_if(w.begin(), w.end(), [&](std::int64_t t) { return nowMillis - t < kWindowMillis; });
  return static_cast<std::size_t>(inWindow) < kFailures;
}

// Past kMaxAddresses the addresses whose failures have all left the window
// go first, then the one whose latest failure is the oldest.
void LoginThrottle::Failed(std::string_view address, std::int64_t nowMillis) {
  std::string key(address);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxAddresses) {
      std::erase_if(windows_, [&](const auto& item) { return nowMillis - item.second.back() >= kWindowMillis; });
    }
    if (windows_.size() >= kMaxAddresses) {
      auto oldest = windows_.begin();
      for (auto w = windows_.begin(); w != windows_.end(); ++w) {
        if (w->second.back() < oldest->second.back()) oldest = w;
      }
      windows_.erase(oldest);
    }
    it = windows_.emplace(std::move(key), Window{}).first;
  }
  Window& w = it->second;
  w.push_back(nowMillis);
  if (w.size() > kFailures) w.erase(w.begin());
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = TrimOws(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimOws(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimOws(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Lengths are not secret here: every id and token has the same length.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace burrow::relay
