/*
 * These functions read proxy replies from bytes that were already received. They find where the
 * head of an answer to CONNECT ends and judge its status line, and they judge the three SOCKS5
 * replies: the method choice, the user name and password result, and the CONNECT reply. Each one
 * takes plain bytes and returns either a value to act on or an Error whose text is meant for the
 * user.
 */
#include "net/proxy_answer.hpp"

#include <string>

namespace burrow::net {
namespace {

std::string socksReplyText(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(code);
  }
}

constexpr std::uint8_t kSocksVersion = 5;

}  // namespace

std::string ProxyJoinHostPort(const std::string& host, std::uint16_t port) {
  // Any colon is taken to mean IPv6, so "::1" with port 8080 becomes "[::1]:8080".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::size_t ProxyHeadEnd(std::string_view head, std::size_t before) {
  // Starting two bytes back finds a blank line split across calls. With before 10 and "\n" at 9
  // followed by "\r\n" arriving at 10 and 11, the scan starts at 8 and still sees the LF at 9.
  for (std::size_t i = before > 2 ? before - 2 : 0; i < head.size(); ++i) {
    if (head[i] != '\n') continue;
    // An LF followed by another LF, or by CRLF, ends the head, and the returned length includes
    // those bytes.
    if (i + 1 < head.size() && head[i + 1] == '\n') return i + 2;
    if (i + 2 < head.size() && head[i + 1] == '\r' && head[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

MaybeError ConnectAnswerError(std::string_view head, const ProxyServer& proxy) {
  // "HTTP/1.1 407 Proxy Authentication Required": version, code, reason.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The line must be exactly "HTTP/d.d ddd", then either its end or a space before the reason;
  // "HTTP/1.1 200" is 12 characters long.
  bool wellFormed = line.size() >= 12 && line.starts_with("HTTP/") && digit(line[5]) &&
                    line[6] == '.' && digit(line[7]) && line[8] == ' ' && digit(line[9]) &&
                    digit(line[10]) && digit(line[11]) && (line.size() == 12 || line[12] == ' ');
  for (unsigned char c : line) {
    // The reason phrase may reach the console: no control characters.
    if ((c < 0x20 && c != '\t') || c == 0x7f) wellFormed = false;
  }
  if (!wellFormed) {
    return Error("proxy " + ProxyJoinHostPort(proxy.host, proxy.port) + ": malformed answer to CONNECT");
  }
  std::string_view code = line.substr(9, 3);
  if (code == "200") return std::nullopt;
  // For "HTTP/1.1 407 " (13 characters) the reason is empty, so the error falls back to the status
  // number.
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  if (reason.empty()) return Error("proxy answered CONNECT with status " + std::string(code));
  return Error(std::string(reason));
}

Result<Socks5Auth> Socks5ChoiceVerdict(const std::array<std::uint8_t, 2>& reply, bool haveUser) {
  constexpr std::uint8_t noAuth = 0, userPassword = 2, noAcceptable = 0xFF;
  if (reply[0] != kSocksVersion) {
    return Error("socks5: unexpected protocol version " + std::to_string(reply[0]));
  }
  if (reply[1] == noAcceptable) return Error("socks5: no acceptable authentication methods");
  // User name and password are accepted only when the caller has them; otherwise that choice falls
  // through to the unsupported-method error.
  if (reply[1] == userPassword && haveUser) return Socks5Auth::userPassword;
  if (reply[1] != noAuth) {
    return Error("socks5: unsupported authentication method " + std::to_string(reply[1]));
  }
  return Socks5Auth::none;
}

MaybeError Socks5AuthVerdict(const std::array<std::uint8_t, 2>& reply) {
  // Only the status byte decides, and any nonzero value is a failure.
  if (reply[1] != 0) return Error("socks5: username/password authentication failed");
  return std::nullopt;
}

Result<Socks5ReplyTail> Socks5ReplyVerdict(const std::array<std::uint8_t, 4>& reply) {
  if (reply[0] != kSocksVersion) {
    return Error("socks5: unexpected protocol version " + std::to_string(reply[0]));
  }
  if (reply[1] != 0) return Error("socks5: " + socksReplyText(reply[1]));
  switch (reply[3]) {
    // Type 1 is IPv4 (4 bytes) and type 4 is IPv6 (16 bytes), each followed by a 2-byte port; type
    // 3 is a name whose length byte is read first, leaving 2 plus that length.
    case 1: return Socks5ReplyTail{false, 4 + 2};
    case 4: return Socks5ReplyTail{false, 16 + 2};
    case 3: return Socks5ReplyTail{true, 2};
    default: return Error("socks5: unknown address type " + std::to_string(reply[3]));
  }
}

}  // namespace burrow::net
