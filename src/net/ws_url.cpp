#include "net/ws_url.hpp"

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "net/errors.hpp"

namespace burrow::net {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks that every '%' starts a two-digit hexadecimal escape; returns the
// first bad escape, empty when all are fine.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return s.substr(i, 3);
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// Percent-encodes the bytes that may not stand in a request target as they
// are (space, quotes, non-ASCII, ...); existing escapes are kept.
std::string EncodeTarget(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = IsUnreserved(ch) || IsSubDelim(ch) || ch == ':' || ch == '@' || ch == '/' ||
                ch == '?' || ch == '%';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Error("invalid URL " + QuoteBytes(url) + ": " + std::string(why));
  };

  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("control character in URL");
  }

  // Scheme: letters, digits, "+", "-", "." before the first ':', when that
  // ':' comes before any '/', '?' or '#'. Without one the URL is a relative
  // reference, which has no ws or wss scheme.
  std::string scheme;
  std::string_view rest = url;
  std::size_t stop = url.find_first_of(":/?#");
  if (stop != std::string_view::npos && url[stop] == ':') {
    std::string_view s = url.substr(0, stop);
    if (s.empty()) return fail("missing scheme");
    if (!IsAlpha(s[0])) return fail("invalid scheme");
    for (char c : s) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
      scheme += LowerAscii(c);
    }
    rest = url.substr(stop + 1);
  }

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto bad = BadEscape(rest.substr(hash + 1)); !bad.empty())
      return fail("invalid escape " + QuoteBytes(bad));
    rest = rest.substr(0, hash);
  }

  bool hasQuery = false;
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  bool hasAuthority = rest.substr(0, 2) == "//";
  std::string_view authority;
  std::string_view path = rest;
  if (hasAuthority) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (auto bad = BadEscape(path); !bad.empty()) return fail("invalid escape " + QuoteBytes(bad));

  bool hasUserinfo = false;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    hasUserinfo = true;
    authority = authority.substr(at + 1);
  }

  WsUrl out;
  std::string_view hostText;  // as written, brackets included
  std::string_view portText;
  bool colon = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    hostText = authority.substr(0, close + 1);
    std::string_view inside = authority.substr(1, close - 1);
    for (char c : inside) {
      if (!IsHex(c) && c != ':' && c != '.') return fail("invalid IPv6 address " + QuoteBytes(hostText));
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port " + QuoteBytes(after) + " after host");
      colon = true;
      portText = after.substr(1);
    }
    out.host = std::string(inside);
  } else {
    std::size_t c = authority.rfind(':');
    hostText = authority.substr(0, c);
    if (c != std::string_view::npos) {
      colon = true;
      portText = authority.substr(c + 1);
    }
    for (char ch : hostText) {
      if (!IsUnreserved(ch) && !IsSubDelim(ch))
        return fail("invalid character " + QuoteBytes(std::string_view(&ch, 1)) + " in host name");
    }
    out.host = std::string(hostText);
  }
  if (colon) {
    for (char ch : portText) {
      if (!IsDigit(ch)) return fail("invalid port " + QuoteBytes(std::string(":") + std::string(portText)) + " after host");
    }
    if (portText.size() > 5 || (!portText.empty() && std::stoul(std::string(portText)) > 65535))
      return fail("invalid port " + QuoteBytes(std::string(":") + std::string(portText)) + " after host");
  }

  if (scheme != "ws" && scheme != "wss") return ErrorFor(Errc::malformedUrl);
  if (hasUserinfo) return ErrorFor(Errc::malformedUrl);
  if (out.host.empty()) return fail("missing host");

  out.secure = scheme == "wss";
  out.portGiven = colon && !portText.empty();
  out.port = out.portGiven ? std::string(portText) : (out.secure ? "443" : "80");
  out.hostHeader = std::string(hostText);
  if (out.portGiven) out.hostHeader += ":" + out.port;
  out.target = path.empty() ? "/" : EncodeTarget(path);
  if (hasQuery) out.target += "?" + EncodeTarget(query);
  return out;
}

}  // namespace burrow::net
