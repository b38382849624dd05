/*
 * Every function reads a view of the caller's text and returns views into it, so results live only
 * as long as that text. Split cuts off the scheme, hands the rest to SplitPath, then lifts a
 * leading "//" and what follows up to the next '/' into the authority. An authority goes through
 * SplitAuthority and its host part through ReadHostPort; ParsePort then turns the port digits into
 * a number.
 */
#include "common/uri.hpp"

#include <algorithm>

namespace burrow::uri {
namespace {

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

}  // namespace

bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool IsGenDelim(char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
      return true;
    default:
      return false;
  }
}

bool IsUserinfoChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%'; }

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

Parts SplitPath(std::string_view s) {
  Parts p;
  // The fragment is cut first, so a '?' after '#' stays in it: "a?b#c?d" gives query "b" and
  // fragment "c?d".
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  p.path = s;
  return p;
}

Parts Split(std::string_view s) {
  std::string_view scheme;
  bool hasScheme = false;
  // A ':' counts only before any '/', '?' or '#': "a/b:c" has no scheme, and ":x" gives an empty
  // one.
  if (std::size_t stop = s.find_first_of(":/?#"); stop != std::string_view::npos && s[stop] == ':') {
    hasScheme = true;
    scheme = s.substr(0, stop);
    s = s.substr(stop + 1);
  }
  Parts p = SplitPath(s);
  p.hasScheme = hasScheme;
  p.scheme = scheme;
  if (p.path.starts_with("//")) {
    std::string_view rest = p.path.substr(2);
    std::size_t slash = rest.find('/');
    p.hasAuthority = true;
    p.authority = rest.substr(0, slash);
    p.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return p;
}

std::optional<UriError> CheckScheme(std::string_view scheme) {
  if (scheme.empty()) return UriError{Problem::missingScheme, scheme};
  if (!IsAlpha(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) {
    return UriError{Problem::invalidScheme, scheme};
  }
  return std::nullopt;
}

Authority SplitAuthority(std::string_view authority) {
  Authority a;
  a.hostPort = authority;
  // The last '@' splits, so "a@b@h" gives user information "a@b" and host "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.hasUserinfo = true;
    a.userinfo = authority.substr(0, at);
    a.hostPort = authority.substr(at + 1);
  }
  return a;
}

HostPortResult ReadHostPort(std::string_view hostPort) {
  HostPortResult r;
  HostPort& hp = r.value;
  if (hostPort.starts_with('[')) {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      r.error = UriError{Problem::missingBracket, hostPort};
      return r;
    }
    // "[::1]:80" gives host "[::1]", name "::1", and leaves ":80" for the port check.
    hp.host = hostPort.substr(0, close + 1);
    hp.name = hostPort.substr(1, close - 1);
    for (char c : hp.name) {
      if (!IsHex(c) && c != ':' && c != '.') {
        r.error = UriError{Problem::invalidIPv6, hp.host};
        return r;
      }
    }
  } else {
    // Cut at the last ':', or the whole text when there is none; "h:1:2" then reports ":" as the
    // bad character.
    hp.host = hostPort.substr(0, hostPort.rfind(':'));
    hp.name = hp.host;
    for (const char& c : hp.host) {
      if (!IsUnreserved(c) && !IsSubDelim(c)) {
        // The piece views the bad byte in the input itself, since c is a reference.
        r.error = UriError{Problem::invalidHostChar, std::string_view(&c, 1)};
        return r;
      }
    }
  }
  std::string_view after = hostPort.substr(hp.host.size());
  if (!after.empty()) {
    // An empty port after ':' passes, as AllDigits holds on empty; "[::1]x" fails with piece "x".
    if (after[0] != ':' || !AllDigits(after.substr(1))) {
      r.error = UriError{Problem::invalidPort, after};
      return r;
    }
    hp.hasPort = true;
    hp.port = after.substr(1);
  }
  return r;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keeps v below 100000; "65536" is refused, "00080" gives 80.
  if (s.empty() || s.size() > 5 || !AllDigits(s)) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string_view FindBadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A truncated escape comes back as what remains: "a%4" gives "%4".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

std::optional<std::string> PercentDecode(std::string_view s) {
  // Checking first lets the loop read the two digits after each '%' without bounds tests.
  if (!FindBadEscape(s).empty()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view s, bool (*keep)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Any '%', escape or not, is copied unchanged; a space becomes "%20".
    if (ch == '%' || keep(ch)) {
      out += ch;
    } else {
      auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

}  // namespace burrow::uri
