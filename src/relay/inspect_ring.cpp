#include "relay/inspect_ring.hpp"

#include <algorithm>

namespace burrow::relay {
namespace {

// A field as the head holds it: "name: value" and the line break.
std::uint64_t fieldSize(const InspectField& field) { return field.first.size() + field.second.size() + 4; }

std::uint64_t messageCost(const InspectMessage& m) {
  std::uint64_t n = m.body.size();
  for (const auto& [name, value] : m.fields) n += name.size() + value.size();
  return n;
}

// Also trims a body whose allocation is much larger than its bytes (a
// string cut by its owner before it was handed over), since what is
// charged is the size and what is held is the allocation.
void cutBody(InspectMessage& m, std::size_t keep) {
  const std::size_t size = std::min(m.body.size(), keep);
  if (m.body.size() > keep || m.body.capacity() > size + size / 8 + 64) {
    m.body = std::string(m.body.data(), size);
  }
}

void dropFields(InspectMessage& m) {
  if (m.fields.empty()) return;
  m.fields.clear();
  m.fields.shrink_to_fit();
  m.fieldsCut = true;
}

}  // namespace

InspectStore::InspectStore(InspectLimits limits) : limits_(limits) {}

void InspectStore::Cut(InspectMessage& message, const InspectLimits& limits) {
  message.bodySize = std::max<std::uint64_t>(message.bodySize, message.body.size());
  cutBody(message, limits.bodyBytes);
  // Fields are kept in order up to the first that does not fit, so what is
  // shown is always a prefix of what was sent.
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < message.fields.size(); ++i) {
    used += fieldSize(message.fields[i]);
    if (used > limits.headBytes) {
      message.fields.resize(i);
      message.fieldsCut = true;
      break;
    }
  }
}

std::uint64_t InspectStore::Cost(const InspectEntry& e) {
  return kEntryOverhead + e.client.size() + e.scheme.size() + e.host.size() + e.method.size() + e.target.size() +
         messageCost(e.request) + messageCost(e.response);
}

std::uint64_t InspectStore::Record(std::string_view subdomain, std::string_view ownerDigest, InspectEntry entry) {
  if (!enabled()) return 0;
  Cut(entry.request, limits_);
  Cut(entry.response, limits_);

  // An entry that alone would pass a byte bound gives up, in this order, the
  // response body, the request body, the response fields and the request
  // fields, each only as far as needed; what is left is kept even so when it
  // fits. The request's parts go last because a replay needs them.
  const std::uint64_t cap = std::min(limits_.bytesPerTunnel, limits_.bytesTotal);
  auto shrinkBody = [&](InspectMessage& m) {
    const std::uint64_t cost = Cost(entry);
    if (cost <= cap) return;
    const std::uint64_t over = cost - cap;
    cutBody(m, m.body.size() > over ? static_cast<std::size_t>(m.body.size() - over) : 0);
  };
  shrinkBody(entry.response);
  shrinkBody(entry.request);
  if (Cost(entry) > cap) dropFields(entry.response);
  if (Cost(entry) > cap) dropFields(entry.request);
  const bool fits = Cost(entry) <= cap;

  auto it = rings_.find(subdomain);
  if (it != rings_.end() && it->second.owner != ownerDigest) {
    Forget(subdomain);
    it = rings_.end();
  }
  // Not even the bare entry fits (bounds smaller than a URL): nothing is
  // kept, and no ring is left behind for it.
  if (!fits) return 0;
  if (it == rings_.end()) {
    it = rings_.emplace(std::string(subdomain), Ring{}).first;
    it->second.owner = std::string(ownerDigest);
  }
  Ring& ring = it->second;

  entry.id = ++nextId_;
  const std::uint64_t id = entry.id;
  const std::uint64_t cost = Cost(entry);
  ring.entries.push_back(std::move(entry));
  ring.bytes += cost;
  bytesTotal_ += cost;
  order_.emplace(id, it->first);

  // The new entry fits every bound on its own and is the newest, so these
  // loops never reach it, and this ring is never left empty.
  while (ring.entries.size() > limits_.entriesPerTunnel || ring.bytes > limits_.bytesPerTunnel) evictOldest(ring);
  while (bytesTotal_ > limits_.bytesTotal) evictGlobalOldest();
  return id;
}

void InspectStore::evictOldest(Ring& ring) {
  const InspectEntry& oldest = ring.entries.front();
  const std::uint64_t cost = Cost(oldest);
  order_.erase(oldest.id);
  ring.bytes -= cost;
  bytesTotal_ -= cost;
  ring.entries.pop_front();
}

void InspectStore::evictGlobalOldest() {
  const auto oldest = order_.begin();
  const auto it = rings_.find(oldest->second);
  evictOldest(it->second);
  // Rings are only as many as there is memory for: an empty one goes.
  if (it->second.entries.empty()) rings_.erase(it);
}

std::optional<std::string> InspectStore::Owner(std::string_view subdomain) const {
  const auto it = rings_.find(subdomain);
  if (it == rings_.end()) return std::nullopt;
  return it->second.owner;
}

std::vector<const InspectEntry*> InspectStore::Since(std::string_view subdomain, std::uint64_t afterId) const {
  std::vector<const InspectEntry*> out;
  const auto it = rings_.find(subdomain);
  if (it == rings_.end()) return out;
  const auto& entries = it->second.entries;
  auto first = std::upper_bound(entries.begin(), entries.end(), afterId,
                                [](std::uint64_t id, const InspectEntry& e) { return id < e.id; });
  out.reserve(static_cast<std::size_t>(entries.end() - first));
  for (; first != entries.end(); ++first) out.push_back(&*first);
  return out;
}

const InspectEntry* InspectStore::Find(std::string_view subdomain, std::uint64_t id) const {
  const auto it = rings_.find(subdomain);
  if (it == rings_.end()) return nullptr;
  const auto& entries = it->second.entries;
  const auto found = std::lower_bound(entries.begin(), entries.end(), id,
                                      [](const InspectEntry& e, std::uint64_t want) { return e.id < want; });
  if (found == entries.end() || found->id != id) return nullptr;
  return &*found;
}

void InspectStore::Forget(std::string_view subdomain) {
  const auto it = rings_.find(subdomain);
  if (it == rings_.end()) return;
  for (const InspectEntry& e : it->second.entries) order_.erase(e.id);
  bytesTotal_ -= it->second.bytes;
  rings_.erase(it);
}

std::uint64_t InspectStore::bytes(std::string_view subdomain) const {
  const auto it = rings_.find(subdomain);
  return it == rings_.end() ? 0 : it->second.bytes;
}

std::size_t InspectStore::entries(std::string_view subdomain) const {
  const auto it = rings_.find(subdomain);
  return it == rings_.end() ? 0 : it->second.entries.size();
}

}  // namespace burrow::relay
