/*
 * Translates headers between the visitor's HTTP/1.1 fields and the tunnel's HeaderMap.
 * MapRequestHeaders makes two passes over the request fields: first it collects the names listed
 * in Connection, then it copies the rest under lower-case names. It then adds its own
 * content-length and forwarding headers. MapResponseHeaders filters the agent's map back into
 * fields and hands set-cookie to SplitSetCookie, which uses CookieNameLength and IsCookieAttribute
 * to decide where each joined cookie ends.
 */
#include "relay/header_map.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "relay/http_syntax.hpp"

namespace burrow::relay {

namespace {

// Spoofable statements about where a request came from.
bool IsForwardingHeader(std::string_view lowerName) {
  // This also matches x-forwarded-proto and x-forwarded-host, so in the untrusted case those are
  // dropped in the loop and then set afresh from fwd.
  return lowerName == "forwarded" || lowerName == "x-real-ip" ||
         lowerName.starts_with("x-forwarded-");
}

void JoinValue(std::string& joined, std::string_view value, std::string_view separator) {
  if (value.empty()) return;
  if (!joined.empty()) joined += separator;
  joined += value;
}

// Length of the cookie name at the start of s when a token followed by "="
// stands there; 0 otherwise.
std::size_t CookieNameLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTchar(static_cast<unsigned char>(s[n]))) ++n;
  // Needs a non-empty token directly followed by "=". "b=2" gives 1, "=2" and "Wed" give 0, and
  // "21 Oct" gives 0 because a blank follows the digits.
  return (n > 0 && n < s.size() && s[n] == '=') ? n : 0;
}

bool IsCookieAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kAttributes = {
      "expires", "max-age", "domain", "path", "secure", "httponly", "samesite", "partitioned",
      "priority"};
  return std::any_of(kAttributes.begin(), kAttributes.end(),
                     [&](std::string_view a) { return EqualFold(a, name); });
}

}  // namespace

bool IsHopByHop(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
      "te",         "trailer",    "transfer-encoding",  "upgrade"};
  return std::find(kHopByHop.begin(), kHopByHop.end(), lowerName) != kHopByHop.end();
}

tunnel::HeaderMap MapRequestHeaders(const std::vector<Field>& fields, const ForwardedFor& fwd,
                                    bool trustForwarded, std::optional<std::uint64_t> bodySize) {
  // Connection is collected in a pass of its own because it may come after the headers it names.
  std::set<std::string, std::less<>> connectionNamed;
  for (const auto& [name, value] : fields) {
    if (!EqualFold(name, "connection")) continue;
    for (const std::string_view item : SplitList(value)) connectionNamed.insert(LowerAscii(item));
  }

  tunnel::HeaderMap out;
  for (const auto& [rawName, value] : fields) {
    std::string name = LowerAscii(rawName);
    if (IsHopByHop(name) || connectionNamed.contains(name) || name == "content-length" ||
        name == "expect") {
      continue;
    }
    if (!trustForwarded && IsForwardingHeader(name)) continue;
    const std::string_view separator = name == "cookie" ? "; " : ", ";
    // The separator is picked from the lower-cased name, so "Cookie" and "COOKIE" both join with
    // "; ". Indexing the map creates the entry, so a header sent only with empty values still
    // appears, with an empty value.
    JoinValue(out[std::move(name)], value, separator);
  }

  // This runs after the loop, which dropped any incoming content-length, so the decoded size
  // always wins.
  if (bodySize) out["content-length"] = std::to_string(*bodySize);

  if (trustForwarded) {
    JoinValue(out["x-forwarded-for"], fwd.clientAddress, ", ");
    out.try_emplace("x-forwarded-proto", fwd.proto);
    out.try_emplace("x-forwarded-host", fwd.host);
  } else {
    out["x-forwarded-for"] = fwd.clientAddress;
    out["x-forwarded-proto"] = fwd.proto;
    out["x-forwarded-host"] = fwd.host;
  }
  return out;
}

std::vector<Field> MapResponseHeaders(const tunnel::HeaderMap& headers, bool keepContentLength) {
  std::vector<Field> out;
  out.reserve(headers.size());
  for (const auto& [rawName, value] : headers) {
    // The token test runs on the raw name, before lower-casing. A bad value drops the whole field
    // instead of being cleaned.
    if (!IsToken(rawName) || !IsSafeFieldValue(value)) continue;
    std::string name = LowerAscii(rawName);
    if (IsHopByHop(name)) continue;
    if (name == "content-length") {
      if (keepContentLength && IsDigits(TrimOws(value))) {
        out.emplace_back(std::move(name), std::string(TrimOws(value)));
      }
      continue;
    }
    if (name == "set-cookie") {
      // name is copied, not moved, because every split cookie needs it.
      for (std::string& cookie : SplitSetCookie(value)) out.emplace_back(name, std::move(cookie));
      continue;
    }
    out.emplace_back(std::move(name), value);
  }
  return out;
}

std::vector<std::string> SplitSetCookie(std::string_view joined) {
  const std::vector<std::string> whole{std::string(joined)};
  if (CookieNameLength(joined) == 0) return whole;

  std::vector<std::string> cookies;
  std::size_t start = 0;  // where the current cookie begins
  while (true) {
    // The value of the cookie at start; a quoted one may hold ", ".
    std::size_t scan = start + CookieNameLength(joined.substr(start)) + 1;
    if (scan < joined.size() && joined[scan] == '"') {
      const std::size_t close = joined.find('"', scan + 1);
      if (close == std::string_view::npos) return whole;
      scan = close + 1;
    }
    std::size_t next = std::string_view::npos;  // where the following cookie begins
    for (std::size_t comma = joined.find(", ", scan); comma != std::string_view::npos;
         comma = joined.find(", ", comma + 1)) {
      const std::string_view rest = joined.substr(comma + 2);
      const std::size_t nameLength = CookieNameLength(rest);
      if (nameLength == 0) continue;
      // An attribute name after ", " makes the whole value ambiguous, so nothing is split at all,
      // not even the cookies already found.
      if (IsCookieAttribute(rest.substr(0, nameLength))) return whole;
      next = comma + 2;
      break;
    }
    const std::size_t end = next == std::string_view::npos ? joined.size() : next - 2;
    std::string_view cookie = joined.substr(start, end - start);
    while (cookie.ends_with(", ")) cookie.remove_suffix(2);  // empty lines in the join
    cookies.emplace_back(cookie);
    if (next == std::string_view::npos) return cookies;
    start = next;
  }
}

}  // namespace burrow::relay
