#include "net/ws_url.hpp"

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/uri.hpp"
#include "net/errors.hpp"

namespace burrow::net {
namespace {

// A request target keeps what RFC 3986 allows in a path and a query
// (unreserved, sub-delims, ':', '@', '/', '?') and escapes the rest (space,
// quotes, '[', ']', non-ASCII, ...). The local forwarder keeps '[' and ']'.
bool KeepInTarget(char c) {
  return uri::IsUnreserved(c) || uri::IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
}

std::string EncodeTarget(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  uri::AppendPercentEncoded(out, s, KeepInTarget);
  return out;
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Error("invalid URL " + QuoteBytes(url) + ": " + std::string(why));
  };

  if (uri::HasControl(url)) return fail("control character in URL");

  // Without a scheme the URL is a relative reference, which has no ws or
  // wss scheme: refused below, once the rest has been read.
  uri::Parts parts = uri::Split(url);
  std::string scheme;
  if (parts.hasScheme) {
    if (auto bad = uri::CheckScheme(parts.scheme)) {
      return fail(bad->problem == uri::Problem::missingScheme ? "missing scheme" : "invalid scheme");
    }
    scheme = LowerAscii(parts.scheme);
  }

  // The fragment is dropped, but its escapes are checked first, then the
  // path's; the query's are left to the relay.
  for (std::string_view part : {parts.fragment, parts.path}) {
    if (auto bad = uri::FindBadEscape(part); !bad.empty()) return fail("invalid escape " + QuoteBytes(bad));
  }

  uri::Authority authority = uri::SplitAuthority(parts.authority);
  uri::HostPortResult read = uri::ReadHostPort(authority.hostPort);
  if (read.error) {
    std::string_view piece = read.error->piece;
    switch (read.error->problem) {
      case uri::Problem::missingBracket:
        return fail("missing ']' in host");
      case uri::Problem::invalidIPv6:
        return fail("invalid IPv6 address " + QuoteBytes(piece));
      case uri::Problem::invalidHostChar:
        return fail("invalid character " + QuoteBytes(piece) + " in host name");
      default:
        return fail("invalid port " + QuoteBytes(piece) + " after host");
    }
  }
  const uri::HostPort& hostPort = read.value;
  if (!hostPort.port.empty() && !uri::ParsePort(hostPort.port)) {
    return fail("invalid port " + QuoteBytes(":" + std::string(hostPort.port)) + " after host");
  }

  // The user information is not checked above: any at all is refused here.
  if (scheme != "ws" && scheme != "wss") return ErrorFor(Errc::malformedUrl);
  if (authority.hasUserinfo) return ErrorFor(Errc::malformedUrl);
  if (hostPort.name.empty()) return fail("missing host");

  WsUrl out;
  out.secure = scheme == "wss";
  out.host = std::string(hostPort.name);
  out.portGiven = !hostPort.port.empty();
  out.port = out.portGiven ? std::string(hostPort.port) : (out.secure ? "443" : "80");
  out.hostHeader = std::string(hostPort.host);
  if (out.portGiven) out.hostHeader += ":" + out.port;
  out.target = parts.path.empty() ? "/" : EncodeTarget(parts.path);
  if (parts.hasQuery) out.target += "?" + EncodeTarget(parts.query);
  return out;
}

}  // namespace burrow::net
