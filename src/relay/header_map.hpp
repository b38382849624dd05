#pragma once
// Header translation between a visitor's HTTP/1.1 message and the tunnel's
// header map, both ways.
//
// Towards the agent, the map holds one value per lower-case name, which is
// what the agent reads; the relay drops whatever concerns only the
// connection between the visitor and the relay, and states the visitor's
// address, scheme and host itself. Towards the visitor, the agent's map is
// turned back into fields, never trusting it to be well formed: a name or
// value that could not be written as one header line is dropped rather
// than repaired, so nothing the local app sends can add or split lines.
// Framing headers (Content-Length, Transfer-Encoding) are the relay's own
// in both directions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/messages.hpp"

namespace burrow::relay {

using Field = std::pair<std::string, std::string>;  // name as received, value

struct ForwardedFor {
  std::string clientAddress;  // peer IP, no port ("203.0.113.9" or "2001:db8::1")
  std::string proto;          // "http" or "https": the scheme the visitor used
  std::string host;           // the Host header as the visitor sent it
};

// True for the names (lower case) that concern one connection only and are
// never passed on, either way: connection, keep-alive, proxy-authenticate,
// proxy-authorization, proxy-connection, te, trailer, transfer-encoding,
// upgrade.
bool IsHopByHop(std::string_view lowerName);

// The visitor's request head as the "headers" of an HTTP_REQUEST.
//  - Names are lower-cased; repeated values are joined in order with ", "
//    (Cookie with "; ", the separator a cookie header understands); an
//    empty value adds nothing to a non-empty one.
//  - Hop-by-hop headers and every header named in Connection are dropped.
//  - Expect is dropped: the relay has read the whole body already, and an
//    expectation passed on would only make the local server wait for it.
//  - content-length is present exactly when bodySize is: the decoded body's
//    size, whatever the visitor declared or whether it sent chunks.
//  - x-forwarded-for, -proto and -host come from fwd. With trustForwarded
//    the client address is appended to an incoming x-forwarded-for and an
//    incoming -proto or -host is kept; without it all three are replaced and
//    every other incoming x-forwarded-*, forwarded and x-real-ip is dropped,
//    so a visitor cannot pose as another address to the local app.
tunnel::HeaderMap MapRequestHeaders(const std::vector<Field>& fields, const ForwardedFor& fwd,
                                    bool trustForwarded, std::optional<std::uint64_t> bodySize);

// The agent's answer headers as the visitor's response fields, in the map's
// (sorted) order with names in lower case. Dropped: hop-by-hop headers,
// transfer-encoding and content-length (the relay writes its own length),
// a name that is not an HTTP token, a value holding a control character
// other than tab (CR, LF and NUL among them). "set-cookie" is split back
// into one field per cookie by SplitSetCookie. keepContentLength passes on
// the agent's content-length, when it is a plain decimal number, for an
// answer to HEAD, which has no body of its own to measure.
std::vector<Field> MapResponseHeaders(const tunnel::HeaderMap& headers, bool keepContentLength);

// Undoes the agent's ", " join of several Set-Cookie lines. A split is made
// at each ", " that is followed by the start of a new cookie: a token and
// "=" ("b=2"). The comma of an Expires date is followed by a day number and
// a blank, so "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT, b=2" gives two
// cookies; a ", " inside a cookie value in double quotes is not a split.
// Empty elements of the join (an empty Set-Cookie line) are left out.
//
// What cannot be split, and is returned as one field, whole:
//  - a value that does not begin with a cookie ("name=");
//  - a value with a double-quoted cookie value that is never closed;
//  - a value in which a ", " is followed by a cookie attribute's name and
//    "=" (Expires, Max-Age, Domain, Path, SameSite, Priority, ...): it could
//    be a cookie of that name or an attribute wrongly written after a comma.
// What is split wrongly: a cookie whose own text holds ", name=" outside a
// quoted value, as a Path or an unknown attribute may (cookie values may
// not hold commas). Its parts arrive as separate cookies.
std::vector<std::string> SplitSetCookie(std::string_view joined);

}  // namespace burrow::relay
