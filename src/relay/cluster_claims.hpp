#pragma once
// Claims on public names shared by several relay nodes, without the wire.
//
// A key-value bucket maps each live subdomain and custom domain to the node
// that holds its agent. A node takes a free name with a create-only write,
// takes over a name of the same token (the agent came back through another
// node) with an update at the revision it read, and refuses a name held by
// another token. Two nodes that race for a free name both try create-only;
// the store lets one through and the other reads again and plans again.
// Each node keeps a local view of the bucket fed by a watch, and rewrites
// its own claims well inside the bucket's time-to-live, so the claims of a
// node that died expire.
//
// Everything here is pure: the caller does the reading, writing, watching
// and the clock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace burrow::relay::claims {

// What a bucket entry says about a name.
struct ClaimRecord {
  std::string node;          // 1–64 of A-Z a-z 0-9 . _ -
  std::string tokenDigest;   // 64 lower-case hex digits, as in the token file
  std::optional<std::uint64_t> tunnelId;  // the holder's tunnel on its node, when known
  std::int64_t claimedUnixMillis = 0;     // when it was written; >= 0
  bool operator==(const ClaimRecord&) const = default;
};

// An entry's value is at most this long; anything longer is refused unread.
inline constexpr std::size_t kMaxClaimValueSize = 512;

// {"node":..,"tokenDigest":..,"tunnelId":..,"claimed":..}; tunnelId only
// when set.
std::string EncodeClaim(const ClaimRecord& record);
// Refuses what EncodeClaim would not write: bad JSON, a missing or
// malformed field, a value longer than kMaxClaimValueSize. Unknown members
// are passed over, so a newer node may add some.
Result<ClaimRecord> DecodeClaim(std::string_view value);

// A name as the bucket keys it. Keys may hold only - / _ = . a-z A-Z 0-9,
// with dots between non-empty parts. Subdomains become "sub.<label>",
// custom domains "dom.<domain>": a valid label or domain is made of
// a-z 0-9 - and dots between labels only, so it goes in unchanged, and the
// prefix keeps "sub.app" and "dom.app.example.com" apart and tells which
// kind a watched key is.
struct ClaimName {
  enum class Kind { Subdomain, Domain };
  Kind kind = Kind::Subdomain;
  std::string name;  // lower-case, no trailing dot
  bool operator==(const ClaimName&) const = default;
};

// nullopt for a name that is not a valid label (subdomain) or domain.
std::optional<std::string> ClaimKey(const ClaimName& name);
// The name back from a key; nullopt for any key ClaimKey does not make.
std::optional<ClaimName> ParseClaimKey(std::string_view key);

// An entry as read, with the revision a later update must name.
struct ClaimEntry {
  ClaimRecord record;
  std::uint64_t revision = 0;
};

enum class ClaimAction {
  Create,  // write only if the key does not exist
  Update,  // write only if the key's last revision is still `revision`
  Refuse,  // held by another token
};

struct ClaimPlan {
  ClaimAction action = ClaimAction::Refuse;
  std::uint64_t revision = 0;  // for Update
  std::string code;            // for Refuse: the REGISTER_ERROR code
};

// `wanted` is the record this node would write. Free → Create. Held by the
// same token digest, on whichever node → Update at the entry's revision (the
// agent replaces its own tunnel). Held by another token → Refuse with
// SUBDOMAIN_TAKEN for a subdomain, DOMAIN_NOT_ALLOWED for a domain, as a
// single relay answers.
ClaimPlan PlanClaim(const ClaimName& name, const std::optional<ClaimEntry>& existing,
                    const ClaimRecord& wanted);

// What the store said to a conditional write.
enum class WriteOutcome {
  Written,
  Conflict,  // key exists (create) or wrong last revision (update)
  Failed,    // anything else: the store is not reachable, timed out, ...
};

enum class RetryStep {
  Done,     // written
  Reread,   // read the entry again and plan again
  GiveUp,   // conflicts kept coming, or the store failed
};

// Attempts per claim, the first included. Each conflict means another node
// wrote the key in between, so a few rounds settle who holds it.
inline constexpr int kMaxClaimAttempts = 4;

// After the write of attempt number `attempt` (1 for the first).
RetryStep AfterWrite(WriteOutcome outcome, int attempt, int maxAttempts = kMaxClaimAttempts);

// One event of the bucket's watch.
struct WatchEvent {
  enum class Kind { Put, Delete };  // Delete covers delete, purge and expiry
  Kind kind = Kind::Put;
  std::string key;
  std::uint64_t revision = 0;
  std::string value;  // for Put
};

// This node's picture of the bucket. An event whose revision is not above
// the last one applied for its key is stale and ignored, deletes included,
// so events that arrive out of order cannot bring back an old holder. A
// removed key keeps its last revision for that reason.
class ClaimView {
 public:
  enum class Applied { Yes, Stale, BadKey };
  // A Put whose value does not decode leaves the name without a holder (and
  // still counts as applied): a value this node cannot read names no holder
  // it could trust.
  Applied Apply(const WatchEvent& event);

  std::optional<ClaimRecord> Holder(const ClaimName& name) const;
  // The entry with its revision, for PlanClaim.
  std::optional<ClaimEntry> Entry(const ClaimName& name) const;
  std::size_t size() const;  // names with a holder
  // Drops what the view knows of a key, its revision included: for a key
  // removed or expired, once no older event can follow (one watch delivers
  // a key's events in order).
  void Forget(std::string_view key);

 private:
  struct Slot {
    std::uint64_t revision = 0;
    std::optional<ClaimRecord> record;
  };
  std::map<std::string, Slot, std::less<>> slots_;
  std::size_t held_ = 0;
};

// When to rewrite this node's claims. Each is rewritten once an interval
// (a third of the time-to-live) has passed since its last write, which
// leaves two intervals for a slow or failed rewrite before it expires.
class RefreshPlan {
 public:
  explicit RefreshPlan(std::int64_t ttlMillis);

  std::int64_t interval() const { return interval_; }
  // A claim written (created, updated or refreshed) at `nowMillis`.
  void Written(const std::string& key, std::int64_t nowMillis);
  void Forget(const std::string& key);
  // Keys due at `nowMillis`, in key order.
  std::vector<std::string> Due(std::int64_t nowMillis) const;
  // The earliest time one is due; nullopt when none is held.
  std::optional<std::int64_t> NextDue() const;

 private:
  std::int64_t interval_;
  std::map<std::string, std::int64_t> writtenAt_;
};

}  // namespace burrow::relay::claims
