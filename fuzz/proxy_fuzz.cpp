// The proxy hop's readers: the answer to CONNECT, the SOCKS5 replies, a
// proxy variable's value and the NO_PROXY list.
//
// Input: a mode byte, a parameter byte, then the bytes of the mode:
//  0  what an HTTP proxy sends after CONNECT (parameter: the cut points).
//     Read as the dial reads it, by peeking and taking no byte past the
//     head's empty line: read whole and read cut, the head and the verdict
//     are the same; the head is the input's first bytes up to its first
//     empty line; no control character reaches an error text.
//  1  what a SOCKS5 proxy sends (parameter bit 0: we have a user name).
//     No crash; every byte taken was there to take.
//  2  a proxy variable's value. An error text never holds the user
//     information (from the start of the authority to the last "@"): it
//     quotes the value with that part masked, or the scheme alone. What
//     parses reads the same as the proxy of a dial.
//  3  a NO_PROXY list, a newline, a relay host (parameter: the port).
//     The choice does not depend on the host's letter case, and a proxy is
//     chosen exactly when UseProxy says so.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/uri.hpp"
#include "fuzz_check.hpp"
#include "net/proxy_answer.hpp"
#include "net/proxy_config.hpp"

namespace {

using namespace burrow;
using namespace burrow::net;

const ProxyServer kProxy{ProxyServer::Kind::HttpConnect, "proxy.test", 3128, std::nullopt, std::nullopt};

bool printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// ---- CONNECT ----

// The proxy's bytes as they arrive on the socket: piece by piece, a piece
// arriving only once what came before has been taken.
class Arrivals {
 public:
  Arrivals(std::string_view sent, bool whole, std::uint8_t seed)
      : sent_(sent), whole_(whole), seed_(seed), state_(seed * 2654435761u + 1) {}

  // What a peek of up to `room` bytes shows; empty when the proxy closed.
  std::string_view peek(std::size_t room) {
    if (arrived_ == taken_ && arrived_ < sent_.size()) arrived_ += nextPiece();
    return sent_.substr(taken_, std::min(room, arrived_ - taken_));
  }
  void take(std::size_t n) {
    FUZZ_CHECK(n <= arrived_ - taken_);
    taken_ += n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::size_t nextPiece() {
    const std::size_t left = sent_.size() - arrived_;
    if (whole_) return left;
    if (seed_ == 0) return 1;
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 16;
    return std::min<std::size_t>(1 + r % 40, left);
  }

  std::string_view sent_;
  bool whole_;
  std::uint8_t seed_;
  std::uint32_t state_;
  std::size_t arrived_ = 0;
  std::size_t taken_ = 0;
};

struct ConnectOutcome {
  std::string head;
  std::string error;  // of the read, else of the verdict
  bool operator==(const ConnectOutcome&) const = default;
};

// The dial's head reading (peek up to 1 KiB, take up to the head's end)
// and its verdict.
ConnectOutcome readConnectAnswer(Arrivals& in) {
  ConnectOutcome out;
  for (;;) {
    const std::string_view seen = in.peek(1024);
    if (seen.empty()) {
      out.error = "connection closed";
      return out;
    }
    const std::size_t before = out.head.size();
    out.head.append(seen);
    const std::size_t end = ProxyHeadEnd(out.head, before);
    in.take(end == std::string::npos ? seen.size() : end - before);
    if (end != std::string::npos) {
      out.head.resize(end);
      break;
    }
    if (out.head.size() > kMaxProxyHeadSize) {
      out.error = "answer head too long";
      return out;
    }
  }
  if (auto failed = ConnectAnswerError(out.head, kProxy)) out.error = failed->message;
  return out;
}

void checkConnect(std::string_view sent, std::uint8_t seed) {
  Arrivals wholeIn(sent, true, 0);
  const ConnectOutcome whole = readConnectAnswer(wholeIn);
  Arrivals cutIn(sent, false, seed);
  const ConnectOutcome cut = readConnectAnswer(cutIn);
  FUZZ_CHECK(whole == cut);
  FUZZ_CHECK(wholeIn.taken() == cutIn.taken());
  if (!whole.head.empty() && whole.error != "connection closed") {
    // Byte-exact: the head is what came first, up to its first empty line,
    // and nothing behind it was taken.
    FUZZ_CHECK(sent.starts_with(whole.head));
    FUZZ_CHECK(wholeIn.taken() == whole.head.size());
    FUZZ_CHECK(ProxyHeadEnd(whole.head, 0) == whole.head.size());
  }
  FUZZ_CHECK(printable(whole.error));
}

// ---- SOCKS5 ----

void checkSocks5(std::string_view sent, bool haveUser) {
  std::size_t at = 0;
  auto read = [&](std::uint8_t* out, std::size_t n) {
    if (sent.size() - at < n) return false;
    std::copy_n(sent.data() + at, n, out);
    at += n;
    return true;
  };
  std::array<std::uint8_t, 2> choice{};
  if (!read(choice.data(), 2)) return;
  auto auth = Socks5ChoiceVerdict(choice, haveUser);
  if (!auth) {
    FUZZ_CHECK(printable(auth.error().message));
    return;
  }
  FUZZ_CHECK(haveUser || *auth == Socks5Auth::none);
  if (*auth == Socks5Auth::userPassword) {
    if (!read(choice.data(), 2)) return;
    if (auto failed = Socks5AuthVerdict(choice)) return;
  }
  std::array<std::uint8_t, 4> reply{};
  if (!read(reply.data(), 4)) return;
  auto tail = Socks5ReplyVerdict(reply);
  if (!tail) {
    FUZZ_CHECK(printable(tail.error().message));
    return;
  }
  std::size_t rest = tail->rest;
  if (tail->nameLength) {
    std::uint8_t len = 0;
    if (!read(&len, 1)) return;
    rest += len;
  }
  // The dial reads the bound address into 257 bytes of room.
  FUZZ_CHECK(rest <= 257);
  std::array<std::uint8_t, 257> bound{};
  read(bound.data(), rest);
}

// ---- proxy values ----

// The reasons a proxy value is refused for. An error text is one of these
// after the value, quoted with its user information masked; or one of the
// dial's own, which quote nothing but the scheme.
constexpr std::array<std::string_view, 8> kReasons = {
    "invalid URL escape",      "invalid character in host name", "invalid control character in URL",
    "invalid port after host", "invalid userinfo",               "missing ']' in host",
    "missing protocol scheme", "unescaped '/', '?' or '#' before '@'"};

// Where the authority of a value starts: after "scheme://", else at the
// value's start.
std::size_t authorityStart(std::string_view value) {
  const uri::Parts parts = uri::Split(value);
  if (parts.hasScheme && !uri::CheckScheme(parts.scheme) &&
      value.substr(parts.scheme.size() + 1).starts_with("//")) {
    return parts.scheme.size() + 3;
  }
  return 0;
}

// The value with its user information (from the start of its authority to
// its last "@") replaced by "xxxxx".
std::string masked(std::string_view value) {
  const std::size_t start = authorityStart(value);
  const auto at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  return std::string(value.substr(0, start)) + "xxxxx" + std::string(value.substr(at));
}

// The error holds no part of the value but the masked quote or, for an
// unknown scheme, the scheme written before the authority: so no user name
// or password, whatever the reader made of the value.
void checkNoCredentials(std::string_view value, const std::string& error) {
  const std::string prefix = "invalid proxy address " + Quote(masked(value)) + ": ";
  bool known = false;
  if (error.starts_with(prefix)) {
    const std::string_view reason = std::string_view(error).substr(prefix.size());
    known = std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
  } else if (error.starts_with("proxy: unknown scheme: ")) {
    // A "scheme" that might be a user name ("alice:pw@host") is never
    // named; http, https and socks5 are always read as schemes.
    const uri::Parts parts = uri::Split(value);
    const std::string scheme = LowerAscii(parts.scheme);
    const bool listed = scheme == "http" || scheme == "https" || scheme == "socks5";
    known = parts.hasScheme && error.substr(23) == scheme &&
            (listed || value.find('@') == std::string_view::npos || authorityStart(value) > 0);
  } else {
    known = error == "proxy: invalid port in proxy address" || error == "proxy: no host in proxy address";
  }
  if (!known) std::fprintf(stderr, "error text of another form: %s\n", error.c_str());
  FUZZ_CHECK(known);
}

void checkProxyValue(std::string_view value) {
  if (value.empty()) return;  // no proxy
  auto url = ParseProxyURL(value);
  if (!url) checkNoCredentials(value, url.error().message);

  const ProxySettings settings(ProxyVariables{std::string(value), std::string(value), ""});
  auto chosen = settings.ProxyFor(true, "relay.example.com", 443);
  if (!chosen) {
    checkNoCredentials(value, chosen.error().message);
    return;
  }
  // The value read alone and as the proxy of a dial agree.
  FUZZ_CHECK(url.ok());
  FUZZ_CHECK(chosen->has_value());
  const ProxyServer& server = **chosen;
  FUZZ_CHECK(server.host == url->host);
  FUZZ_CHECK(server.port != 0);
  FUZZ_CHECK(server.user.has_value() == url->hasUser);
  FUZZ_CHECK(server.password.has_value() == url->hasPassword);
}

// ---- NO_PROXY ----

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkNoProxy(std::string_view text, std::uint16_t port) {
  const auto newline = text.find('\n');
  const std::string_view list = text.substr(0, newline);
  const std::string_view host = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  const ProxySettings settings(ProxyVariables{"", "http://proxy.test:3128", std::string(list)});
  const bool use = settings.UseProxy(host, port);
  FUZZ_CHECK(settings.UseProxy(upper(host), port) == use);
  const ProxySettings upperList(ProxyVariables{"", "http://proxy.test:3128", upper(list)});
  FUZZ_CHECK(upperList.UseProxy(host, port) == use);

  auto chosen = settings.ProxyFor(false, host, port);
  FUZZ_CHECK(chosen.ok());
  FUZZ_CHECK(chosen->has_value() == use);
  if (use) FUZZ_CHECK((*chosen)->host == "proxy.test" && (*chosen)->port == 3128);
  // wss relays use the HTTPS variable, unset here.
  auto secure = settings.ProxyFor(true, host, port);
  FUZZ_CHECK(secure.ok() && !secure->has_value());
}

constexpr std::array<std::uint16_t, 8> kPorts = {443, 80, 8080, 3128, 1080, 0, 65535, 22};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t param = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0:
      checkConnect(rest, param);
      break;
    case 1:
      checkSocks5(rest, param & 1);
      break;
    case 2:
      checkProxyValue(rest);
      break;
    case 3:
      checkNoProxy(rest, param < kPorts.size() ? kPorts[param] : static_cast<std::uint16_t>(param * 257));
      break;
  }
  return 0;
}
