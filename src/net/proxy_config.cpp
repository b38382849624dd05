#include "net/proxy_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/uri.hpp"

namespace burrow::net {
namespace {

bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), uri::IsDigit); }

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The scheme before the first ":", in lower case; empty when the value does
// not start with a well-formed one.
std::string schemeOf(std::string_view s) {
  uri::Parts parts = uri::Split(s);
  if (!parts.hasScheme || uri::CheckScheme(parts.scheme)) return {};
  return LowerAscii(parts.scheme);
}

// Where the authority of a proxy value starts: after "scheme://" when the
// value begins with one, else at its start, as such a value is read with
// "http://" in front.
std::size_t authorityStart(std::string_view value) {
  std::string scheme = schemeOf(value);
  if (!scheme.empty() && value.substr(scheme.size() + 1).starts_with("//")) {
    return scheme.size() + 3;
  }
  return 0;
}

// Error texts of the URL reader name what is wrong but quote no part of the
// value: a broken value may hold a password in a place the reader took for
// a host or a port. So the pieces the URI reader reports are dropped here.
Result<ProxyURL> parseURL(std::string_view s) {
  if (uri::HasControl(s)) return Error("invalid control character in URL");
  // The user information runs to the last "@". A "/", "?" or "#" before it
  // would end the authority early and let part of a user name or password
  // be read as the host, so such a value is refused.
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    std::size_t start = authorityStart(s);
    if (s.substr(start, at - start).find_first_of("/?#") != std::string_view::npos) {
      return Error("unescaped '/', '?' or '#' before '@'");
    }
  }

  // A scheme that is not well formed counts as none. The fragment and the
  // query are not a proxy's business, their escapes included.
  uri::Parts parts = uri::Split(s);
  if (!parts.hasScheme || uri::CheckScheme(parts.scheme)) return Error("missing protocol scheme");

  ProxyURL url;
  url.scheme = LowerAscii(parts.scheme);
  if (!parts.hasAuthority) return url;  // opaque, as in "proxy.corp:3128"
  if (!uri::FindBadEscape(parts.path).empty()) return Error("invalid URL escape");

  // Unlike a URI's user information, a proxy's may hold "@" (a password
  // "p@ss" as typed): the split is at the last one.
  uri::Authority authority = uri::SplitAuthority(parts.authority);
  if (authority.hasUserinfo) {
    std::string_view userinfo = authority.userinfo;
    if (!std::all_of(userinfo.begin(), userinfo.end(),
                     [](char c) { return uri::IsUserinfoChar(c) || c == '@'; })) {
      return Error("invalid userinfo");
    }
    std::string_view userPart = userinfo;
    std::string_view passwordPart;
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      userPart = userinfo.substr(0, c);
      passwordPart = userinfo.substr(c + 1);
      url.hasPassword = true;
    }
    auto user = uri::PercentDecode(userPart);
    auto password = uri::PercentDecode(passwordPart);
    if (!user || !password) return Error("invalid URL escape");
    url.hasUser = true;
    url.user = std::move(*user);
    url.password = std::move(*password);
  }

  uri::HostPortResult read = uri::ReadHostPort(authority.hostPort);
  if (read.error) {
    switch (read.error->problem) {
      case uri::Problem::missingBracket:
        return Error("missing ']' in host");
      case uri::Problem::invalidPort:
        return Error("invalid port after host");
      default:  // a bad character in a name or an IPv6 address alike
        return Error("invalid character in host name");
    }
  }
  // The port's range is checked when the proxy is chosen.
  url.host = std::string(read.value.name);
  url.port = std::string(read.value.port);
  return url;
}

// The value with its user information, everything from the start of the
// authority to the last "@", replaced, so no user name or password reaches
// an error text, however broken the value is. A "://" or "@" inside a
// password moves neither end.
std::string redactCredentials(std::string_view value) {
  std::size_t start = authorityStart(value);
  auto at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  return std::string(value.substr(0, start)) + "xxxxx" + std::string(value.substr(at));
}

// Lower case, without IPv6 brackets and without the final dot of a fully
// qualified name.
std::string canonicalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return LowerAscii(host);
}

}  // namespace

Result<ProxyURL> ParseProxyURL(std::string_view value) {
  // Whether to read again depends on the scheme as written, not on whether
  // the rest parses: "http://pro xy" is a broken http URL, not a host
  // named "http".
  std::string scheme = schemeOf(value);
  Result<ProxyURL> first = parseURL(value);
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    Result<ProxyURL> second = parseURL("http://" + std::string(value));
    if (second.ok()) return second;
    // A value without a scheme is meant as "http://" + value, so that
    // reading's complaint is the one that helps. So is one whose "scheme"
    // is a user name ("alice:pw@host" with no "//" after the colon): the
    // first reading would name it in its "unknown scheme" error.
    bool schemeIsUserinfo = authorityStart(value) == 0 && value.find('@') != std::string_view::npos;
    if (scheme.empty() || schemeIsUserinfo) first = std::move(second);
  }
  if (!first.ok()) {
    return Error("invalid proxy address " + Quote(redactCredentials(value)) + ": " +
                 first.error().message);
  }
  return first;
}

ProxyVariables ProxyVariablesFrom(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto either = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
      auto v = lookup(name);
      if (v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxyVariables v;
  v.httpsProxy = either("HTTPS_PROXY", "https_proxy");
  v.httpProxy = either("HTTP_PROXY", "http_proxy");
  v.noProxy = either("NO_PROXY", "no_proxy");
  return v;
}

ProxySettings::ProxySettings(ProxyVariables vars) : variables(std::move(vars)) {
  parseNoProxy(variables.noProxy);
}

std::optional<ProxySettings::Address> ProxySettings::parseAddress(std::string_view text) {
  auto parseV4 = [](std::string_view s, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
      std::size_t dot = s.find('.');
      if ((part < 3) != (dot != std::string_view::npos)) return false;
      std::string_view digits = s.substr(0, dot);
      // No leading zeros: "010" would read as octal to some and decimal to
      // others.
      if (digits.empty() || digits.size() > 3 || !allDigits(digits) ||
          (digits.size() > 1 && digits[0] == '0')) {
        return false;
      }
      int v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      if (v > 255) return false;
      out[part] = static_cast<std::uint8_t>(v);
      if (dot != std::string_view::npos) s = s.substr(dot + 1);
    }
    return true;
  };

  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, a.bytes + 12)) return std::nullopt;
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xFF;
    return a;
  }

  // IPv6: groups of up to 4 hex digits, one "::" at most, an IPv4 tail.
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;
  std::string_view s = text;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (count == 8) return std::nullopt;
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || count > 6) return std::nullopt;
      std::uint8_t v4[4];
      if (!parseV4(group, v4)) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), uri::IsHex)) {
      return std::nullopt;
    }
    unsigned v = 0;
    for (char c : group) v = v * 16 + static_cast<unsigned>(uri::HexValue(c));
    groups[count++] = static_cast<std::uint16_t>(v);
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s = s.substr(colon + 1);
    if (s.starts_with(':')) {
      if (gap >= 0) return std::nullopt;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap < 0 && count != 8) return std::nullopt;
  if (gap >= 0 && count == 8) return std::nullopt;
  std::uint16_t full[8] = {};
  int tail = count - (gap < 0 ? count : gap);
  int head = count - tail;
  for (int i = 0; i < head; ++i) full[i] = groups[i];
  for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[head + i];
  for (int i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  a.v4 = std::equal(mapped, mapped + 12, a.bytes);
  return a;
}

bool ProxySettings::inNetwork(const Address& a, const AddressRule& rule) {
  if (a.v4 != rule.network.v4) return false;
  int bits = rule.prefixBits + (a.v4 ? 96 : 0);
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int take = std::min(bits, 8);
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a.bytes[i] & mask) != (rule.network.bytes[i] & mask)) return false;
  }
  return true;
}

// Entries are separated by commas and read without regard to letter case:
//   "*"                       every host;
//   "10.0.0.0/8", "fd00::/8"  a range of addresses;
//   "192.0.2.7", "::1"        one address;
//   "example.com"             that name and every name under it;
//   ".example.com", "*.example.com"  names under it, not the name itself;
// each of the last three with ":port" to match that port alone ("[::1]:443"
// for an IPv6 address). Entries that fit none of these are ignored.
void ProxySettings::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = LowerAscii(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      noProxyAll = true;
      return;
    }

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto network = parseAddress(std::string_view(entry).substr(0, slash));
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      if (!network || bitsText.empty() || bitsText.size() > 3 || !allDigits(bitsText)) continue;
      int bits = std::stoi(std::string(bitsText));
      if (bits > (network->v4 ? 32 : 128)) continue;
      addressRules.push_back({*network, bits, std::nullopt});
      continue;
    }

    std::string_view host = entry;
    std::optional<std::uint16_t> port;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view after = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!after.empty()) {
        if (!after.starts_with(':') || !(port = uri::ParsePort(after.substr(1)))) continue;
      }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      auto colon = host.find(':');
      if (!(port = uri::ParsePort(host.substr(colon + 1)))) continue;
      host = host.substr(0, colon);
    }
    if (host.empty()) continue;

    if (auto address = parseAddress(host)) {
      addressRules.push_back({*address, address->v4 ? 32 : 128, port});
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    DomainRule rule;
    rule.matchesItself = !host.starts_with('.');
    rule.suffix = rule.matchesItself ? "." + std::string(host) : std::string(host);
    rule.port = port;
    if (rule.suffix.size() > 1) domainRules.push_back(std::move(rule));
  }
}

bool ProxySettings::UseProxy(std::string_view hostText, std::uint16_t port) const {
  std::string host = canonicalHost(hostText);
  if (host.empty() || host == "localhost") return false;
  auto address = parseAddress(host);
  if (address) {
    bool loopback = address->v4 ? address->bytes[12] == 127
                                : std::all_of(address->bytes, address->bytes + 15,
                                              [](std::uint8_t b) { return b == 0; }) &&
                                      address->bytes[15] == 1;
    if (loopback) return false;
  }
  if (noProxyAll) return false;
  auto portMatches = [&](const std::optional<std::uint16_t>& p) { return !p || *p == port; };
  if (address) {
    for (const auto& rule : addressRules) {
      if (inNetwork(*address, rule) && portMatches(rule.port)) return false;
    }
    return true;
  }
  for (const auto& rule : domainRules) {
    bool matches = host.ends_with(rule.suffix) ||
                   (rule.matchesItself && std::string_view(host) == std::string_view(rule.suffix).substr(1));
    if (matches && portMatches(rule.port)) return false;
  }
  return true;
}

Result<std::optional<ProxyServer>> ProxySettings::ProxyFor(bool secure, std::string_view host,
                                                           std::uint16_t port) const {
  const std::string& value = secure ? variables.httpsProxy : variables.httpProxy;
  if (value.empty() || !UseProxy(host, port)) return std::optional<ProxyServer>();

  auto url = ParseProxyURL(value);
  if (!url.ok()) return url.error();
  ProxyServer server;
  if (url->scheme == "http") {
    server.kind = ProxyServer::Kind::HttpConnect;
    server.port = 80;
  } else if (url->scheme == "socks5") {
    server.kind = ProxyServer::Kind::Socks5;
    server.port = 1080;
  } else {
    return Error("proxy: unknown scheme: " + url->scheme);
  }
  if (url->host.empty()) return Error("proxy: no host in proxy address");
  if (!url->port.empty()) {
    auto p = uri::ParsePort(url->port);
    if (!p || *p == 0) return Error("proxy: invalid port in proxy address");
    server.port = *p;
  }
  server.host = url->host;
  if (url->hasUser) server.user = url->user;
  if (url->hasPassword) server.password = url->password;
  return std::optional<ProxyServer>(std::move(server));
}

const ProxySettings& ProxySettingsFromEnvironment() {
  static const ProxySettings settings(ProxyVariablesFrom([](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }));
  return settings;
}

}  // namespace burrow::net
