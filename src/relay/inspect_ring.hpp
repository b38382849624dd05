#pragma once
// What the relay remembers of each tunnel's traffic for its inspector: the
// last exchanges per public name, newest last, in bounded memory.
//
// Rings are keyed by subdomain, not by connection, so an agent that
// reconnects finds its history again; a ring whose name is taken by another
// token is emptied first, so one owner never sees another's traffic. Every
// entry is charged its strings' sizes plus a fixed overhead, and three
// bounds hold after every Record: entries per ring, bytes per ring and
// bytes over all rings. The first two evict the ring's own oldest entries,
// the last the oldest entries of the whole relay (ids rise across rings).
// Bodies are cut to a limit on the way in; the full size is kept. Pure: no
// clock, no I/O; ids and times come from the caller.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace burrow::relay {

struct InspectLimits {
  std::size_t entriesPerTunnel = 200;        // 0: the inspector is off
  std::size_t bodyBytes = 256 * 1024;        // kept of each body; the rest is cut
  std::size_t headBytes = 64 * 1024;         // kept of each side's header fields
  std::uint64_t bytesPerTunnel = 16ull << 20;
  std::uint64_t bytesTotal = 256ull << 20;
};

// What every entry costs beyond its strings: the entry, its fields' nodes,
// the indexes.
inline constexpr std::uint64_t kEntryOverhead = 512;

using InspectField = std::pair<std::string, std::string>;  // name as sent, value

struct InspectMessage {
  std::vector<InspectField> fields;
  bool fieldsCut = false;       // fields beyond headBytes were left out
  std::string body;             // at most bodyBytes
  std::uint64_t bodySize = 0;   // the whole body's size
  bool bodyCut() const { return body.size() < bodySize; }
};

struct InspectEntry {
  std::uint64_t id = 0;          // set by Record
  std::int64_t unixMillis = 0;   // when the request arrived
  double durationMs = 0;
  std::string client;            // visitor's address
  std::string scheme = "http";   // what the visitor used
  std::string host;              // Host as the visitor sent it
  std::string method;
  std::string target;            // origin form: path and query
  InspectMessage request;        // the visitor's fields as received
  int status = 0;                // what the visitor got, 0 when it got nothing
  InspectMessage response;       // the fields the visitor got
  std::optional<std::uint64_t> replayOf;  // the entry this one replayed
};

class InspectStore {
 public:
  explicit InspectStore(InspectLimits limits = {});

  bool enabled() const { return limits_.entriesPerTunnel > 0; }
  const InspectLimits& limits() const { return limits_; }

  // Cuts entry's bodies and fields to the limits, gives it the next id and
  // keeps it in subdomain's ring, first emptying the ring when ownerDigest
  // differs from the ring's owner. An entry that alone would still pass
  // bytesPerTunnel or bytesTotal gives up its response body, its request
  // body, its response fields and its request fields, in that order and
  // only as far as needed; when even the bare entry does not fit it is not
  // kept. Returns the id; 0 when disabled or not kept.
  std::uint64_t Record(std::string_view subdomain, std::string_view ownerDigest, InspectEntry entry);

  // The digest of the token whose tunnel filled the ring; nullopt when the
  // name has no ring.
  std::optional<std::string> Owner(std::string_view subdomain) const;

  // Entries of the ring with an id above afterId, oldest first.
  std::vector<const InspectEntry*> Since(std::string_view subdomain, std::uint64_t afterId) const;
  const InspectEntry* Find(std::string_view subdomain, std::uint64_t id) const;

  // Drops the ring (the name passed to another token, say).
  void Forget(std::string_view subdomain);

  std::uint64_t bytes() const { return bytesTotal_; }
  std::uint64_t bytes(std::string_view subdomain) const;
  std::size_t entries(std::string_view subdomain) const;
  std::size_t rings() const { return rings_.size(); }

  // Cuts a message to the limits (used by Record, and by a replay's edit).
  static void Cut(InspectMessage& message, const InspectLimits& limits);
  // What an entry is charged.
  static std::uint64_t Cost(const InspectEntry& entry);

 private:
  struct Ring {
    std::string owner;
    std::deque<InspectEntry> entries;  // oldest first
    std::uint64_t bytes = 0;
  };
  void evictOldest(Ring& ring);
  void evictGlobalOldest();

  InspectLimits limits_;
  std::uint64_t nextId_ = 0;
  std::uint64_t bytesTotal_ = 0;
  std::map<std::string, Ring, std::less<>> rings_;
  // Global age order: id -> ring name, for the relay-wide bound.
  std::map<std::uint64_t, std::string> order_;
};

}  // namespace burrow::relay
