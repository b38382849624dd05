/*
 * Keeps three maps in step: subdomain to tunnel, domain to tunnel, and each tunnel to the names it
 * holds. The reverse map lets Remove erase only the entries that still point at that tunnel. It
 * also lets Add clear the record of a tunnel whose name another tunnel has taken.
 */
#include "relay/registry.hpp"

namespace burrow::relay {

namespace {
template <class Map>
Tunnel* find(const Map& map, std::string_view key) {
  // The maps are keyed by std::string with the default hash, so the view is copied into a string
  // for the lookup.
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : it->second;
}
}  // namespace

Tunnel* LocalRegistry::FindSubdomain(std::string_view subdomain) const {
  return find(subdomains_, subdomain);
}

Tunnel* LocalRegistry::FindDomain(std::string_view domain) const { return find(domains_, domain); }

void LocalRegistry::Add(Tunnel& tunnel, const std::string& subdomain, const std::string& domain) {
  // Drops whatever names this tunnel held before, so adding it again with new names leaves none of
  // the old ones behind.
  Remove(tunnel);
  // A name taken over from another tunnel is no longer that tunnel's.
  auto take = [&](std::unordered_map<std::string, Tunnel*>& map, const std::string& key,
                  std::string Names::*field) {
    if (key.empty()) return;
    Tunnel*& holder = map[key];
    // The previous holder stays in names_ with this field emptied, so its own later Remove skips
    // the name that now belongs to this tunnel.
    if (holder && holder != &tunnel) (names_[holder].*field).clear();
    holder = &tunnel;
  };
  take(subdomains_, subdomain, &Names::subdomain);
  take(domains_, domain, &Names::domain);
  names_[&tunnel] = Names{subdomain, domain};
}

void LocalRegistry::Remove(Tunnel& tunnel) {
  auto it = names_.find(&tunnel);
  if (it == names_.end()) return;
  if (!it->second.subdomain.empty()) {
    auto s = subdomains_.find(it->second.subdomain);
    // Erases only when the entry still points at this tunnel; a name already handed to another
    // tunnel stays with it.
    if (s != subdomains_.end() && s->second == &tunnel) subdomains_.erase(s);
  }
  if (!it->second.domain.empty()) {
    auto d = domains_.find(it->second.domain);
    if (d != domains_.end() && d->second == &tunnel) domains_.erase(d);
  }
  names_.erase(it);
}

std::vector<Tunnel*> LocalRegistry::All() const {
  std::vector<Tunnel*> all;
  all.reserve(names_.size());
  for (const auto& [tunnel, names] : names_) all.push_back(tunnel);
  return all;
}

}  // namespace burrow::relay
