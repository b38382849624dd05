// The relay's reading of a visitor's requests on one connection, as the
// server reads them: Beast's request parser fed from the connection's
// buffer, the head's checks, the Host routing, the body up to its limit,
// and the next request on a kept-alive connection.
//
// Input: a flags byte (bit 0: a small head limit; bit 1: a small body
// limit), a byte choosing the cut points (0: one byte at a time), then what
// the visitor sends. Properties:
//  - read whole and read cut, every request comes out the same (raw head,
//    fields, routing, checks, body or refusal);
//  - the routing is a function of the Host value alone: the same value in a
//    bare request, or in upper case, routes the same;
//  - a route names the relay (its own name, an address, localhost or no
//    Host), a subdomain that rebuilds the host with the base domain, or a
//    custom domain that is neither; a subdomain is served only as a valid
//    name (names.hpp) taken from the Host value's first label.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "fuzz_check.hpp"
#include "relay/header_map.hpp"
#include "relay/host_route.hpp"
#include "relay/names.hpp"
#include "relay/request_checks.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace burrow::relay;

constexpr std::string_view kBase = "relay.test";
constexpr std::size_t kReadChunk = 64 * 1024;  // the server's read room
constexpr std::size_t kMaxRequests = 4;

// The visitor's bytes in pieces, as the server's buffer receives them.
class Visitor {
 public:
  Visitor(std::string_view sent, bool whole, std::uint8_t seed)
      : sent_(sent), whole_(whole), seed_(seed), state_(seed * 2654435761u + 1) {}

  // The server's Conn: received bytes not yet parsed are buffer[begin, end).
  std::string buffer = std::string(kReadChunk, '\0');
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view unparsed() const { return std::string_view(buffer).substr(begin, end - begin); }
  // Bytes parsed so far: where the next request starts.
  std::size_t parsed() const { return at_ - (end - begin); }

  // As Conn::readMore, with a read that returns at most the current piece.
  bool readMore() {
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0 && buffer.size() - end < kReadChunk / 4) {
      buffer.erase(0, begin);
      end -= begin;
      begin = 0;
      buffer.resize(std::max(buffer.size(), end + kReadChunk));
    }
    if (buffer.size() - end < kReadChunk / 4) buffer.resize(end + kReadChunk);
    if (at_ == sent_.size()) return false;
    if (pieceLeft_ == 0) pieceLeft_ = nextPiece();
    const std::size_t n = std::min(pieceLeft_, buffer.size() - end);
    sent_.copy(buffer.data() + end, n, at_);
    at_ += n;
    pieceLeft_ -= n;
    end += n;
    return true;
  }

 private:
  std::size_t nextPiece() {
    const std::size_t left = sent_.size() - at_;
    if (whole_) return left;
    if (seed_ == 0) return 1;
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 16;
    const std::size_t n = (r & 7) == 0 ? 1 + r % 300 : 1 + r % 11;
    return std::min(n, left);
  }

  std::string_view sent_;
  bool whole_;
  std::uint8_t seed_;
  std::uint32_t state_;
  std::size_t at_ = 0;
  std::size_t pieceLeft_ = 0;
};

enum class HeadResult { ok, closed, tooLarge, malformed };

struct Request {
  std::size_t at = 0;  // where its first byte is in what the visitor sent
  HeadResult result = HeadResult::ok;
  std::string raw, method, target;
  unsigned version = 0;
  bool keepAlive = false;
  std::vector<Field> fields;
  std::string hostValue;  // the first Host field as received
  std::string host;       // normalised
  Route::Kind kind = Route::Kind::relay;
  std::string name;
  HeadCheck check;
  int refused = 0;  // 413, 400, or -1 when the visitor went away mid-body
  std::optional<std::string> body;

  // A refused head is answered and the connection ends: how much of it
  // Beast had taken by then (all or nothing, as it came) shows nowhere.
  // A refused body is refused either way, but not always with the same
  // status: Beast takes a chunk's size off the body limit before it reads
  // the chunk's extensions, and again each time it comes back to a chunk
  // head whose extension runs past its line end for more bytes. Fed whole,
  // such a head waits for bytes that never come; fed cut, it can use up the
  // limit first (413).
  bool operator==(const Request& o) const {
    if (result != HeadResult::ok || o.result != HeadResult::ok) return at == o.at && result == o.result;
    return at == o.at && result == o.result && raw == o.raw && method == o.method && target == o.target &&
           version == o.version && keepAlive == o.keepAlive && fields == o.fields &&
           hostValue == o.hostValue && host == o.host && kind == o.kind && name == o.name &&
           check.status == o.check.status && check.reason == o.check.reason &&
           (refused == 0) == (o.refused == 0) && body == o.body;
  }
};

std::string firstValue(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (burrow::EqualFold(n, name)) return v;
  }
  return {};
}

struct Limits {
  std::size_t maxHead;
  std::uint64_t maxBody;
};

// One request as Server::serveRequests reads it; nothing when the visitor
// closed before a head.
std::optional<Request> readRequest(Visitor& conn, const Limits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHead));
  parser.body_limit(boost::none);
  parser.eager(false);

  Request r;
  r.at = conn.parsed();
  while (!parser.is_header_done()) {
    if (conn.begin == conn.end && !conn.readMore()) return std::nullopt;
    boost::system::error_code ec;
    std::string_view data = conn.unparsed();
    std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
    r.raw.append(data.substr(0, used));
    conn.begin += used;
    if (ec == http::error::need_more) {
      if (used == 0 && !conn.readMore()) return std::nullopt;
      continue;
    }
    if (ec) {
      r.result = ec == http::error::header_limit ? HeadResult::tooLarge : HeadResult::malformed;
      return r;
    }
  }

  // The server holds the head as a whole to the limit.
  if (r.raw.size() > limits.maxHead) {
    r.result = HeadResult::tooLarge;
    return r;
  }

  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = msg.version();
  r.keepAlive = msg.keep_alive();
  for (const auto& field : msg) r.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.hostValue = firstValue(r.fields, "host");
  r.host = NormalizeHost(r.hostValue);
  const Route route = RouteHost(r.host, kBase);
  r.kind = route.kind;
  r.name = route.name;
  r.check = CheckRequestHead(r.raw, r.fields, limits.maxBody);
  if (r.check.status != 0) return r;

  if (!parser.is_done()) {
    parser.body_limit(limits.maxBody);
    parser.eager(true);
    while (r.refused == 0 && !parser.is_done()) {
      if (conn.begin == conn.end && !conn.readMore()) {
        r.refused = -1;
        break;
      }
      boost::system::error_code ec;
      std::string_view data = conn.unparsed();
      std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
      conn.begin += used;
      if (ec == http::error::need_more) {
        if (used == 0 && !conn.readMore()) r.refused = -1;
        continue;
      }
      if (ec == http::error::body_limit) {
        r.refused = 413;
      } else if (ec) {
        r.refused = 400;
      }
    }
    if (r.refused == 0) r.body = std::move(parser.get().body());
  }
  return r;
}

// Every request of the connection, until one ends it.
std::vector<Request> readAll(Visitor& conn, const Limits& limits) {
  std::vector<Request> out;
  while (out.size() < kMaxRequests) {
    auto r = readRequest(conn, limits);
    if (!r) break;
    out.push_back(std::move(*r));
    const Request& last = out.back();
    if (last.result != HeadResult::ok || last.check.status != 0 || last.refused != 0 || !last.keepAlive) break;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool operator==(const Route& a, const Route& b) { return a.kind == b.kind && a.name == b.name; }

void checkRoute(const Request& r) {
  const Route route{r.kind, r.name};
  // The Host value alone decides.
  FUZZ_CHECK(RouteHost(NormalizeHost(upper(r.hostValue)), kBase) == route);
  if (r.hostValue.find_first_of("\r\n") == std::string::npos) {
    const std::string bare = "GET / HTTP/1.1\r\nHost: " + r.hostValue + "\r\n\r\n";
    Visitor again(bare, true, 0);
    auto reread = readRequest(again, Limits{64 * 1024, 0});
    FUZZ_CHECK(reread && reread->result == HeadResult::ok);
    FUZZ_CHECK(reread->hostValue == r.hostValue);
    FUZZ_CHECK((Route{reread->kind, reread->name}) == route);
  }

  const std::string& host = r.host;
  switch (r.kind) {
    case Route::Kind::relay:
      FUZZ_CHECK(r.name.empty());
      FUZZ_CHECK(host.empty() || host == kBase || host == "localhost" || IsIpLiteral(host));
      break;
    case Route::Kind::subdomain: {
      FUZZ_CHECK(!r.name.empty());
      FUZZ_CHECK(host == r.name + "." + std::string(kBase));
      if (IsValidSubdomain(r.name)) {
        // Served: the name is the first label of the Host value as sent.
        const std::string sent = burrow::LowerAscii(r.hostValue);
        const std::size_t from = sent.find_first_not_of(" \t");
        FUZZ_CHECK(from != std::string::npos && sent.compare(from, r.name.size() + 1, r.name + ".") == 0);
      }
      break;
    }
    case Route::Kind::customDomain:
      FUZZ_CHECK(r.name == host);
      FUZZ_CHECK(!host.empty() && host != kBase && !IsIpLiteral(host));
      FUZZ_CHECK(!host.ends_with("." + std::string(kBase)));
      break;
  }
}

void print(const char* label, const std::vector<Request>& rs) {
  std::fprintf(stderr, "%s: %zu requests\n", label, rs.size());
  for (const auto& r : rs) {
    std::fprintf(stderr, "  result=%d raw=%zu method=%s fields=%zu check=%d refused=%d body=%zd\n",
                 static_cast<int>(r.result), r.raw.size(), r.method.c_str(), r.fields.size(), r.check.status,
                 r.refused, r.body ? static_cast<std::ptrdiff_t>(r.body->size()) : -1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t seed = data[1];
  const std::string_view sent(reinterpret_cast<const char*>(data + 2), size - 2);
  const Limits limits{flags & 1 ? 200u : 32u * 1024u, flags & 2 ? 64u : 50ull << 20};

  Visitor wholeConn(sent, true, 0);
  const auto whole = readAll(wholeConn, limits);
  Visitor cutConn(sent, false, seed);
  const auto cut = readAll(cutConn, limits);
  // Beast judges a head's lines as soon as it has them only in the first
  // piece it is given; after that it waits for the head's empty line, and
  // a start line too short to judge can make it step past that line and
  // wait for more. So a head can be refused as malformed (400) when it
  // comes whole and as too large (431), or not at all before the visitor
  // closes, when it comes cut. A head refused one way is refused the other,
  // at the same place, and every request read either way is the same.
  std::size_t i = 0;
  while (i < whole.size() && i < cut.size() && whole[i] == cut[i]) ++i;
  auto refusedAt = [i](const std::vector<Request>& rs) { return i == rs.size() || rs[i].result != HeadResult::ok; };
  const bool same = (i == whole.size() && i == cut.size()) ||
                    (refusedAt(whole) && refusedAt(cut) &&
                     (i == whole.size() || i == cut.size() || whole[i].at == cut[i].at));
  if (!same) {
    print("whole", whole);
    print("cut", cut);
  }
  FUZZ_CHECK(same);

  for (const auto& r : whole) {
    if (r.result == HeadResult::ok) checkRoute(r);
  }
  return 0;
}
