#include "common/quote.hpp"
#include "agent/forward_request.hpp"

#include <charconv>
#include <map>

#include "agent/http_text.hpp"

namespace burrow::agent {
namespace {

// A signed base-10 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Entries that the framing and addressing rules own; the payload's own
// values for them are never written.
bool isOwnedByClient(std::string_view canonical) {
  return canonical == "Host" || canonical == "User-Agent" || canonical == "Content-Length" ||
         canonical == "Transfer-Encoding" || canonical == "Trailer";
}

}  // namespace

Result<RequestPlan> PlanRequest(std::string_view method, const HeaderMap& headers,
                                std::optional<std::uint64_t> bodySize, std::int64_t port,
                                std::string_view defaultUserAgent) {
  // Entries whose names differ only in letter case collapse into one; the
  // last in map order wins.
  std::map<std::string, std::string> canon;
  for (const auto& [name, value] : headers) canon[CanonicalHeaderName(name)] = value;

  for (const auto& [name, value] : canon) {
    if (!IsToken(name)) return Error("invalid header field name " + Quote(name));
    if (!IsValidHeaderValue(value)) return Error("invalid header field value for " + Quote(name));
  }

  RequestPlan plan;
  plan.fields.emplace_back("Host", "localhost:" + std::to_string(port));
  if (const auto ua = canon.find("User-Agent"); ua == canon.end()) {
    plan.fields.emplace_back("User-Agent", std::string(defaultUserAgent));
  } else if (!ua->second.empty()) {
    plan.fields.emplace_back("User-Agent", ua->second);
  }
  for (const auto& [name, value] : canon) {
    if (!isOwnedByClient(name)) plan.fields.emplace_back(name, value);
  }

  if (bodySize) {
    // Only the exact lower-case key counts; its value replaces the body's
    // byte count when it reads as an integer.
    std::int64_t declared = static_cast<std::int64_t>(*bodySize);
    if (const auto cl = headers.find("content-length"); cl != headers.end()) {
      if (const auto v = parseInt64(cl->second)) declared = *v;
    }
    if (declared == 0 || declared == -1) {
      plan.framing = RequestPlan::Framing::kChunked;
    } else if (declared < 0 || static_cast<std::uint64_t>(declared) != *bodySize) {
      return Error("declared content length " + std::to_string(declared) + " differs from the body's " +
                   std::to_string(*bodySize) + " bytes");
    } else {
      plan.framing = RequestPlan::Framing::kLength;
      plan.length = *bodySize;
    }
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    plan.framing = RequestPlan::Framing::kLength;
    plan.length = 0;
  }

  if (!canon.contains("Accept-Encoding") && !canon.contains("Range") && method != "HEAD") {
    plan.fields.emplace_back("Accept-Encoding", "gzip");
    plan.addedGzip = true;
  }
  if (const auto ex = canon.find("Expect"); ex != canon.end() && bodySize) {
    plan.expectContinue = HasToken(ex->second, "100-continue");
  }
  if (const auto conn = canon.find("Connection"); conn != canon.end()) {
    plan.closeAfter = HasToken(conn->second, "close");
  }
  return plan;
}

}  // namespace burrow::agent
