/*
 * Turns a raw Host header into a canonical host and classifies it against the relay's base domain.
 * NormalizeHost trims, checks and lower-cases the header, using IsIPv6Address and IsPort for
 * bracketed literals and ports. RouteHost takes that result and the base domain and chooses
 * between the relay itself, a subdomain and a custom domain, using IsIpLiteral to spot addresses.
 * IsIPv4Address serves both address checks, since IPv6 text may end in a dotted quad.
 */
#include "relay/host_route.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace burrow::relay {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A port after the host: digits only, at most 65535; an empty port is
// allowed (RFC 3986 section 3.2.3).
bool IsPort(std::string_view s) {
  // The length limit comes first, so the sum below has at most five digits. "65536" fails the
  // range test, and an empty port passes with value 0.
  if (s.size() > 5 || !std::all_of(s.begin(), s.end(), IsDigit)) return false;
  unsigned value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_' || c == '.';
}

}  // namespace

bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each part must have one to three digits. "1..2.3" fails here on an empty part, and "1.2.3"
    // fails on the count at the end.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), IsDigit)) {
      return false;
    }
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool IsIPv6Address(std::string_view text) {
  if (text.size() < 2) return false;
  const std::size_t gap = text.find("::");
  // Searching again from gap + 1 also catches overlapping colons: in ":::" a second "::" is found
  // at index 1.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
    return false;  // at most one "::"
  }
  // Counts the 16-bit groups of one side of "::"; -1 when malformed.
  auto groups = [](std::string_view side, bool last) -> int {
    if (side.empty()) return 0;
    int n = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = side.find(':', start);
      const std::string_view group = side.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        return IsIPv4Address(group) ? n + 2 : -1;  // a trailing dotted quad counts as two
      }
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHex)) {
        return -1;
      }
      ++n;
      if (colon == std::string_view::npos) return n;
      start = colon + 1;
    }
  };
  if (gap == std::string_view::npos) return groups(text, true) == 8;
  const int before = groups(text.substr(0, gap), false);
  const int after = groups(text.substr(gap + 2), true);
  // "::" stands for at least one zero group, so the written groups may total at most seven. "::1"
  // gives 0 + 1.
  return before >= 0 && after >= 0 && before + after <= 7;
}

bool IsIpLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsIPv6Address(host.substr(1, host.size() - 2));
  }
  return IsIPv4Address(host) || IsIPv6Address(host);
}

std::string NormalizeHost(std::string_view hostHeader) {
  std::string_view h = TrimBlanks(hostHeader);
  if (h.empty()) return "";
  if (h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // An address that fails IsIPv6Address, or any text after "]" other than ":" and a port, makes
    // the whole header malformed.
    const std::string_view address = h.substr(1, close - 1);
    const std::string_view rest = h.substr(close + 1);
    if (!IsIPv6Address(address)) return "";
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return "";
    return "[" + LowerAscii(address) + "]";
  }
  const std::size_t colon = h.find(':');
  if (colon != std::string_view::npos) {
    // One colon: host and port. More: an IPv6 address without brackets,
    // which a Host header may not carry.
    if (!IsPort(h.substr(colon + 1))) return "";
    h = h.substr(0, colon);
  }
  std::string host = LowerAscii(h);
  // Only one trailing dot is removed, so "a.." keeps a dot and is rejected below as having an
  // empty label.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return "";
  if (!std::all_of(host.begin(), host.end(), IsHostChar)) return "";
  if (host.front() == '.' || host.find("..") != std::string::npos || host.back() == '.') return "";
  return host;
}

Route RouteHost(std::string_view normalizedHost, std::string_view baseDomain) {
  std::string base = LowerAscii(baseDomain);
  if (!base.empty() && base.back() == '.') base.pop_back();
  const std::string_view host = normalizedHost;
  // With base "relay.example" (13 characters), "xrelay.example" has 14, which is not more than 13
  // + 1, so it becomes a custom domain. "a.b.relay.example" passes and gives the name "a.b".
  if (host.empty() || host == base || host == "localhost" || IsIpLiteral(host)) return {};
  if (!base.empty() && host.size() > base.size() + 1 && host.ends_with(base) &&
      host[host.size() - base.size() - 1] == '.') {
    return {Route::Kind::subdomain, std::string(host.substr(0, host.size() - base.size() - 1))};
  }
  return {Route::Kind::customDomain, std::string(host)};
}

}  // namespace burrow::relay
