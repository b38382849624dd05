#include "agent/local_url.hpp"

#include "common/quote.hpp"
#include "common/uri.hpp"

namespace burrow::agent {
namespace {

// Keeps every character a URI may hold (unreserved and reserved, '[' and ']'
// included, which the relay URL's target escapes); the rest is escaped.
bool isURIChar(char c) { return uri::IsUnreserved(c) || uri::IsGenDelim(c) || uri::IsSubDelim(c); }

}  // namespace

Result<std::string> BuildRequestTarget(std::string_view baseURL, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() == '?' || p.front() == '#') p.insert(p.begin(), '/');
  const std::string full = std::string(baseURL) + p;
  auto fail = [&](std::string_view reason) {
    return Error("parse " + Quote(full) + ": " + std::string(reason));
  };

  if (uri::HasControl(p)) return fail("invalid control character in URL");
  if (p.front() != '/') return fail("path must begin with \"/\", \"?\" or \"#\"");

  // Origin form: no scheme or authority is read, so "//host/x" stays a path.
  const uri::Parts parts = uri::SplitPath(p);

  // The query's escapes are the local server's business; the path's and the
  // fragment's must be well formed.
  for (std::string_view part : {parts.path, parts.fragment}) {
    if (auto bad = uri::FindBadEscape(part); !bad.empty()) {
      return fail("invalid URL escape " + Quote(bad));
    }
  }

  std::string target;
  target.reserve(p.size() + 16);
  uri::AppendPercentEncoded(target, parts.path, isURIChar);
  if (parts.hasQuery) {
    target.push_back('?');
    uri::AppendPercentEncoded(target, parts.query, isURIChar);
  }
  return target;
}

}  // namespace burrow::agent
