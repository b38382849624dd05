#pragma once
// Host routing of the public side: which tunnel, if any, a request's Host
// header names. Pure text work, so that every odd header can be tried in a
// table test.
//
// The relay answers on one listener for agents and visitors. A Host that
// names no tunnel (the base domain itself, an IP address, "localhost", or
// none at all) is the relay's own; "<name>.BASE" on a label boundary is a
// subdomain; anything else is looked up whole among the registered custom
// domains.
#include <string>
#include <string_view>

namespace burrow::relay {

// Lower-case, port removed (also for "[v6]:port"), one trailing dot removed;
// "" for an empty or malformed value. An IPv6 literal keeps its brackets
// ("[::1]"). Malformed: characters a host name cannot hold (only a-z 0-9 - _
// . are kept), an empty label ("a..b"), a bad port, a bad IPv6 literal, more
// than 253 characters.
std::string NormalizeHost(std::string_view hostHeader);

struct Route {
  enum class Kind { relay, subdomain, customDomain };
  Kind kind = Kind::relay;
  // The subdomain label(s) before ".BASE", or the whole host for
  // customDomain; empty for relay.
  std::string name;
};

// relay: the host equals the base domain, is an IP address (v4 or v6), is
// "localhost", or is empty;
// subdomain: the host ends with "." + base on a label boundary (name = what
// comes before; may hold dots, which then matches no tunnel);
// customDomain: anything else.
// The base domain is compared without case and without a trailing dot.
Route RouteHost(std::string_view normalizedHost, std::string_view baseDomain);

// Dotted-quad IPv4 ("127.0.0.1": four decimal parts of 0–255).
bool IsIPv4Address(std::string_view text);
// IPv6 in text form (RFC 4291 section 2.2, "::" and a trailing dotted quad
// allowed), without brackets and without a zone.
bool IsIPv6Address(std::string_view text);
// Either of the two, or an IPv6 address in brackets.
bool IsIpLiteral(std::string_view host);

}  // namespace burrow::relay
