/*
 * Holds the pure logic of name claims shared across relay nodes. A caller reads an entry through
 * ClaimView::Entry, asks PlanClaim whether to create, update at a revision, or refuse, does the
 * conditional write itself, and passes the store's answer to AfterWrite to decide on a reread.
 * Watch events keep the ClaimView current, with revisions ordered per key, and each successful
 * write is recorded in RefreshPlan, which reports when each key needs rewriting. Claim values are
 * JSON written by EncodeClaim and strictly checked by DecodeClaim, and names map to "sub."/"dom."
 * keys and back.
 */
#include "relay/cluster_claims.hpp"

#include <algorithm>
#include <charconv>

#include "relay/names.hpp"
#include "relay/register_decision.hpp"
#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::relay::claims {

namespace {

constexpr std::size_t kMaxNodeSize = 64;
constexpr std::size_t kDigestSize = 64;
constexpr std::string_view kSubPrefix = "sub.";
constexpr std::string_view kDomPrefix = "dom.";

bool IsNodeName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNodeSize) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool IsDigest(std::string_view s) {
  return s.size() == kDigestSize && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Order matters: readDocument passes the index of the key it matched, and DecodeClaim's switch and
// seen[] depend on these positions.
constexpr std::string_view kClaimKeys[] = {"node", "tokenDigest", "tunnelId", "claimed"};

}  // namespace

std::string EncodeClaim(const ClaimRecord& record) {
  std::string out;
  out.reserve(64 + record.node.size() + record.tokenDigest.size());
  out += R"({"node":)";
  tunnel::json::appendString(out, record.node);
  out += R"(,"tokenDigest":)";
  tunnel::json::appendString(out, record.tokenDigest);
  if (record.tunnelId) {
    out += R"(,"tunnelId":)";
    out += std::to_string(*record.tunnelId);
  }
  out += R"(,"claimed":)";
  tunnel::json::appendInt(out, record.claimedUnixMillis);
  out += '}';
  return out;
}

Result<ClaimRecord> DecodeClaim(std::string_view value) {
  if (value.size() > kMaxClaimValueSize) return Error("claim value too long");
  ClaimRecord rec;
  bool seen[4] = {};
  std::string_view tunnelText;
  tunnel::json::Reader r(value);
  r.readDocument(kClaimKeys, [&](int f) {
    seen[f] = true;
    switch (f) {
      case 0: return r.readText(rec.node);
      case 1: return r.readText(rec.tokenDigest);
      // Read raw so that a JSON null can be told apart from a number and the digits can be checked
      // here.
      case 2: return r.readRaw(tunnelText);
      default: return r.readInt(rec.claimedUnixMillis);
    }
  });
  if (!r.ok()) return Error("claim value is not a valid claim object");
  if (!seen[0] || !IsNodeName(rec.node)) return Error("claim has no valid node");
  if (!seen[1] || !IsDigest(rec.tokenDigest)) return Error("claim has no valid token digest");
  if (!seen[3] || rec.claimedUnixMillis < 0) return Error("claim has no valid time");
  // A null tunnelId counts as absent. For example, "12" gives 12, "-1" fails the first-digit
  // check, and "1.5" stops at the dot, so p != end.
  if (seen[2] && tunnelText != "null") {
    // Digits only: from_chars alone would take a leading "-" for uint64.
    std::uint64_t id = 0;
    const char* end = tunnelText.data() + tunnelText.size();
    auto [p, ec] = std::from_chars(tunnelText.data(), end, id);
    if (tunnelText.empty() || tunnelText[0] < '0' || tunnelText[0] > '9' || ec != std::errc() ||
        p != end) {
      return Error("claim has an invalid tunnel id");
    }
    rec.tunnelId = id;
  }
  return rec;
}

std::optional<std::string> ClaimKey(const ClaimName& name) {
  if (name.kind == ClaimName::Kind::Subdomain) {
    if (!IsValidLabel(name.name)) return std::nullopt;
    return std::string(kSubPrefix) + name.name;
  }
  if (!IsValidDomain(name.name)) return std::nullopt;
  return std::string(kDomPrefix) + name.name;
}

std::optional<ClaimName> ParseClaimKey(std::string_view key) {
  ClaimName out;
  if (key.starts_with(kSubPrefix)) {
    out.kind = ClaimName::Kind::Subdomain;
    out.name = key.substr(kSubPrefix.size());
  } else if (key.starts_with(kDomPrefix)) {
    out.kind = ClaimName::Kind::Domain;
    out.name = key.substr(kDomPrefix.size());
  } else {
    return std::nullopt;
  }
  // Validation goes through ClaimKey, so "sub." with an empty name, or a name that fails the label
  // or domain check, is rejected.
  if (!ClaimKey(out)) return std::nullopt;
  return out;
}

ClaimPlan PlanClaim(const ClaimName& name, const std::optional<ClaimEntry>& existing,
                    const ClaimRecord& wanted) {
  ClaimPlan plan;
  if (!existing) {
    plan.action = ClaimAction::Create;
  } else if (existing->record.tokenDigest == wanted.tokenDigest) {
    plan.action = ClaimAction::Update;
    plan.revision = existing->revision;
  } else {
    plan.action = ClaimAction::Refuse;
    plan.code = std::string(name.kind == ClaimName::Kind::Subdomain ? kSubdomainTaken
                                                                     : kDomainNotAllowed);
  }
  return plan;
}

RetryStep AfterWrite(WriteOutcome outcome, int attempt, int maxAttempts) {
  switch (outcome) {
    case WriteOutcome::Written: return RetryStep::Done;
    // With the default of 4, conflicts on attempts 1 to 3 lead to a reread, and a conflict on
    // attempt 4 gives up.
    case WriteOutcome::Conflict: return attempt < maxAttempts ? RetryStep::Reread : RetryStep::GiveUp;
    case WriteOutcome::Failed: break;
  }
  return RetryStep::GiveUp;
}

ClaimView::Applied ClaimView::Apply(const WatchEvent& event) {
  // Keys this code would never produce are rejected before the map is touched.
  if (!ParseClaimKey(event.key)) return Applied::BadKey;
  auto it = slots_.find(event.key);
  // A key not yet seen is accepted at any revision. A known key needs a strictly higher revision,
  // so a late delete cannot remove a newer holder.
  if (it != slots_.end() && event.revision <= it->second.revision) return Applied::Stale;
  Slot& slot = it != slots_.end() ? it->second : slots_[event.key];
  // held_ counts slots that have a record. It is decremented before the record is cleared and
  // incremented only for a Put that decodes, so it always matches that count.
  if (slot.record) --held_;
  slot.revision = event.revision;
  slot.record.reset();
  if (event.kind == WatchEvent::Kind::Put) {
    auto decoded = DecodeClaim(event.value);
    if (decoded) {
      slot.record = std::move(decoded.value());
      ++held_;
    }
  }
  return Applied::Yes;
}

std::optional<ClaimEntry> ClaimView::Entry(const ClaimName& name) const {
  auto key = ClaimKey(name);
  if (!key) return std::nullopt;
  auto it = slots_.find(*key);
  if (it == slots_.end() || !it->second.record) return std::nullopt;
  return ClaimEntry{*it->second.record, it->second.revision};
}

std::optional<ClaimRecord> ClaimView::Holder(const ClaimName& name) const {
  auto entry = Entry(name);
  if (!entry) return std::nullopt;
  return std::move(entry->record);
}

std::size_t ClaimView::size() const { return held_; }

void ClaimView::Forget(std::string_view key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  if (it->second.record) --held_;
  slots_.erase(it);
}

// For example, a 30000 ms TTL gives a 10000 ms interval. The floor of 1 keeps a tiny TTL from
// making every key due at all times.
RefreshPlan::RefreshPlan(std::int64_t ttlMillis) : interval_(std::max<std::int64_t>(ttlMillis / 3, 1)) {}

void RefreshPlan::Written(const std::string& key, std::int64_t nowMillis) { writtenAt_[key] = nowMillis; }

void RefreshPlan::Forget(const std::string& key) { writtenAt_.erase(key); }

std::vector<std::string> RefreshPlan::Due(std::int64_t nowMillis) const {
  std::vector<std::string> due;
  for (const auto& [key, at] : writtenAt_) {
    // If the clock goes backwards the difference is negative, so the key is not due yet.
    if (nowMillis - at >= interval_) due.push_back(key);
  }
  return due;
}

std::optional<std::int64_t> RefreshPlan::NextDue() const {
  std::optional<std::int64_t> next;
  for (const auto& [key, at] : writtenAt_) {
    // All keys share one interval, so the key written earliest decides the result.
    if (!next || at + interval_ < *next) next = at + interval_;
  }
  return next;
}

}  // namespace burrow::relay::claims
