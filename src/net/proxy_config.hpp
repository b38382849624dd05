#pragma once
// Which proxy, if any, a relay dial goes through: the proxy variables of the
// environment, the reading of a proxy URL and the NO_PROXY list. Pure: no
// sockets, no Asio, so every rule is tested with plain values.
//
// The environment is read once per run, at the first dial; every later dial
// uses the same settings. Errors in a proxy value surface only when a dial
// would use that proxy, so a broken HTTP_PROXY does not hurt wss relays and
// a relay listed in NO_PROXY is reached whatever the proxy value holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace burrow::net {

// A proxy URL split into its parts. user and password are percent-decoded;
// host has no IPv6 brackets; port is the digits as written, empty when the
// URL names none.
struct ProxyURL {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string host;
  std::string port;
};

// Reads a proxy variable's value. A value whose scheme is none of http,
// https and socks5, or that has no scheme ("proxy.corp:3128"), is read again
// with "http://" in front, and that reading wins when it succeeds. When
// neither reading parses, the error is
// "invalid proxy address %q: <first reading's error>" (the second's when
// the value has no scheme, or when what looks like one is a user name, as in
// "alice:pw@host"), with the user information in the quoted value, from
// the start of the authority to the last "@", replaced by "xxxxx". A value
// with "/", "?" or "#" before its last "@" is refused.
Result<ProxyURL> ParseProxyURL(std::string_view value);

// A proxy that a dial is to go through, ready to use.
struct ProxyServer {
  enum class Kind { HttpConnect, Socks5 };
  Kind kind = Kind::HttpConnect;
  std::string host;
  std::uint16_t port = 0;
  // HTTP CONNECT sends Basic credentials only when both are present; SOCKS5
  // authenticates whenever there is a user.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The raw values of the proxy variables, upper-case name first.
struct ProxyVariables {
  std::string httpsProxy;  // HTTPS_PROXY or https_proxy
  std::string httpProxy;   // HTTP_PROXY or http_proxy
  std::string noProxy;     // NO_PROXY or no_proxy
};

// Fills ProxyVariables through lookup (a getenv); an empty value counts as
// absent, so the lower-case name is used when the upper-case one is unset
// or empty.
ProxyVariables ProxyVariablesFrom(
    const std::function<std::optional<std::string>(const char*)>& lookup);

class ProxySettings {
 public:
  explicit ProxySettings(ProxyVariables variables);

  // The proxy for a relay at host:port (host may carry IPv6 brackets), or
  // nullopt to connect directly. wss relays (secure) use the HTTPS variable,
  // ws relays the HTTP one. Fails with "proxy: unknown scheme: <scheme>" or
  // the "invalid proxy address" error when the proxy would be used.
  Result<std::optional<ProxyServer>> ProxyFor(bool secure, std::string_view host,
                                              std::uint16_t port) const;

  // False when host:port is reached directly whatever the proxy variables
  // say: localhost, loopback addresses, and whatever NO_PROXY lists.
  bool UseProxy(std::string_view host, std::uint16_t port) const;

 private:
  struct Address {
    bool v4 = false;
    std::uint8_t bytes[16] = {};  // IPv4 in its IPv4-mapped form
  };
  struct AddressRule {
    Address network;
    int prefixBits = 0;  // of the 32 or 128 address bits
    std::optional<std::uint16_t> port;
  };
  struct DomainRule {
    std::string suffix;  // with a leading dot
    bool matchesItself = false;
    std::optional<std::uint16_t> port;
  };

  static std::optional<Address> parseAddress(std::string_view text);
  static bool inNetwork(const Address& a, const AddressRule& rule);
  void parseNoProxy(std::string_view list);

  ProxyVariables variables;
  bool noProxyAll = false;
  std::vector<AddressRule> addressRules;
  std::vector<DomainRule> domainRules;
};

// The settings of this run, from the environment at the first call.
const ProxySettings& ProxySettingsFromEnvironment();

}  // namespace burrow::net
