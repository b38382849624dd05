#include "common/quote.hpp"
#include "agent/local_url.hpp"

#include "agent/http_text.hpp"

namespace burrow::agent {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 unreserved and reserved characters; '%' is handled apart.
bool isURIChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Offset of the first malformed percent escape in s, or npos.
std::size_t badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return i;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return i;
    i += 2;
  }
  return std::string_view::npos;
}

void appendEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || isURIChar(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

Result<std::string> BuildRequestTarget(std::string_view baseURL, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() == '?' || p.front() == '#') p.insert(p.begin(), '/');
  const std::string full = std::string(baseURL) + p;
  auto fail = [&](std::string_view reason) {
    return Error("parse " + Quote(full) + ": " + std::string(reason));
  };

  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  if (p.front() != '/') return fail("path must begin with \"/\", \"?\" or \"#\"");

  std::string_view rest(p);
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view pathPart = rest;
  std::string_view query;
  bool hasQuery = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    pathPart = rest.substr(0, q);
    query = rest.substr(q + 1);
    hasQuery = true;
  }

  // The query's escapes are the local server's business; the path's and the
  // fragment's must be well formed.
  for (std::string_view part : {pathPart, fragment}) {
    if (const std::size_t at = badEscape(part); at != std::string_view::npos) {
      return fail("invalid URL escape " + Quote(part.substr(at, 3)));
    }
  }

  std::string target;
  target.reserve(rest.size() + 16);
  appendEncoded(target, pathPart);
  if (hasQuery) {
    target.push_back('?');
    appendEncoded(target, query);
  }
  return target;
}

}  // namespace burrow::agent
