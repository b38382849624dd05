#pragma once
// Reading URIs (RFC 3986): the character classes, the split of a URI into
// scheme, authority, path, query and fragment, the split of an authority
// into user information, host and port, and percent escapes.
//
// The agent reads URIs in three places, each with rules of its own: the
// relay URL (ws or wss, no user information), a proxy variable (user
// information allowed, never quoted back) and a tunnelled path (nothing but
// a path and a query). This reader is what they share. It never builds an
// error text: a failure comes back as a UriError naming the problem and the
// offending piece of the input, and each caller words it (or keeps it
// unquoted) as its own users expect. Splitting checks nothing; the checks
// are separate calls, so each caller keeps its own order of them. Pure:
// views into the caller's text, no allocation except in decoding and
// encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burrow::uri {

// Character classes (RFC 3986 sections 2.2, 2.3 and 3.1).
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr int HexValue(char c) {  // of a hex digit
  return IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
bool IsSubDelim(char c);  // ! $ & ' ( ) * + , ; =
bool IsGenDelim(char c);  // : / ? # [ ] @
constexpr bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
// What user information may hold as written: unreserved, sub-delims, ':'
// and the '%' of an escape.
bool IsUserinfoChar(char c);
// A byte below 0x20, or DEL: never part of a URI, and a line break in one
// could split a request.
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool HasControl(std::string_view s);

// What is wrong with a URI; piece is the part of the input at fault where
// the problem has one.
enum class Problem {
  missingScheme,    // ':' first
  invalidScheme,    // not a letter, then letters, digits, '+', '-', '.'
  missingBracket,   // '[' without ']'
  invalidIPv6,      // piece: the bracketed host, brackets included
  invalidHostChar,  // piece: the first character a host name may not hold
  invalidPort,      // piece: what follows the host (":x1", or "x" after "]")
};
struct UriError {
  Problem problem;
  std::string_view piece;
};

// A URI reference split at its delimiters (RFC 3986 appendix B). The has*
// flags tell an empty part from an absent one ("h?" from "h").
struct Parts {
  bool hasScheme = false;
  std::string_view scheme;  // before the first ':' that precedes any '/', '?', '#'; unchecked, may be empty
  bool hasAuthority = false;
  std::string_view authority;  // after "//", to the next '/'
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

// Splits a URI or relative reference. Checks nothing.
Parts Split(std::string_view s);

// Splits text with no scheme or authority, such as a request's path: only
// path, query and fragment, so a leading "//" stays in the path.
Parts SplitPath(std::string_view s);

// Checks a scheme as Split gave it.
std::optional<UriError> CheckScheme(std::string_view scheme);

// An authority split at its last '@': user information, then host and port.
struct Authority {
  bool hasUserinfo = false;
  std::string_view userinfo;
  std::string_view hostPort;
};
Authority SplitAuthority(std::string_view authority);

// A host and port, read and checked.
struct HostPort {
  std::string_view host;  // as written, IPv6 brackets kept
  std::string_view name;  // without brackets
  bool hasPort = false;   // a ':' follows the host; the port may still be empty
  std::string_view port;  // digits only, not checked for range
};
struct HostPortResult {
  HostPort value;
  std::optional<UriError> error;
};

// Reads "host[:port]" or "[IPv6][:port]". A registered name may hold
// unreserved characters and sub-delims (no escapes); a bracketed address hex
// digits, ':' and '.'. An empty host is not an error here.
HostPortResult ReadHostPort(std::string_view hostPort);

// A port of 1 to 5 digits up to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view s);

// The first malformed percent escape in s (the '%' and at most two bytes
// after it), empty when every '%' starts two hex digits.
std::string_view FindBadEscape(std::string_view s);

// s with its escapes decoded; nullopt when one is malformed.
std::optional<std::string> PercentDecode(std::string_view s);

// Appends s with every byte that keep refuses written as %XX (upper-case
// hex). '%' is always kept, so existing escapes pass unchanged.
void AppendPercentEncoded(std::string& out, std::string_view s, bool (*keep)(char));

}  // namespace burrow::uri
