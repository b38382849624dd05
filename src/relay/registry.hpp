#pragma once
// The map from public names to the live tunnels that answer for them.
//
// Everything that asks "who holds this name?" goes through this interface,
// so a store shared by several relay nodes can take the place of the local
// map without touching the server or the registration code. The local map
// holds raw pointers: a tunnel adds itself when its registration is accepted
// and removes itself when it ends, before it is destroyed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace burrow::relay {

class Tunnel;

class TunnelRegistry {
 public:
  virtual ~TunnelRegistry() = default;

  virtual Tunnel* FindSubdomain(std::string_view subdomain) const = 0;
  virtual Tunnel* FindDomain(std::string_view domain) const = 0;
  // Names the tunnel answers for from now on (domain may be empty). A name
  // held by another tunnel passes to this one.
  virtual void Add(Tunnel& tunnel, const std::string& subdomain, const std::string& domain) = 0;
  // Removes the tunnel's names, if they are still its own.
  virtual void Remove(Tunnel& tunnel) = 0;
  virtual std::vector<Tunnel*> All() const = 0;
  virtual std::size_t size() const = 0;
};

class LocalRegistry final : public TunnelRegistry {
 public:
  Tunnel* FindSubdomain(std::string_view subdomain) const override;
  Tunnel* FindDomain(std::string_view domain) const override;
  void Add(Tunnel& tunnel, const std::string& subdomain, const std::string& domain) override;
  void Remove(Tunnel& tunnel) override;
  std::vector<Tunnel*> All() const override;
  std::size_t size() const override { return names_.size(); }

 private:
  struct Names {
    std::string subdomain;
    std::string domain;
  };
  std::unordered_map<std::string, Tunnel*> subdomains_;
  std::unordered_map<std::string, Tunnel*> domains_;
  std::unordered_map<Tunnel*, Names> names_;
};

}  // namespace burrow::relay
