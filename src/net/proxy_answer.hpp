#pragma once
// What a proxy answers, read apart from the socket: where the head of an
// answer to CONNECT ends and what its status line says, and the SOCKS5
// replies. proxy_dial reads the bytes and follows these verdicts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/proxy_config.hpp"

namespace burrow::net {

// An answer head longer than this is not a proxy talking.
inline constexpr std::size_t kMaxProxyHeadSize = 64 * 1024;

// The length of the answer head up to and including its empty line, or npos
// when `head` does not hold its end yet. Bare LF line ends count as well as
// CRLF. `before`: how much of `head` an earlier call has seen, so the scan
// starts where a line end may newly be complete.
std::size_t ProxyHeadEnd(std::string_view head, std::size_t before);

// The verdict on a whole answer head: nothing for a 200, else the error the
// dial fails with (the reason phrase alone, when there is one).
MaybeError ConnectAnswerError(std::string_view head, const ProxyServer& proxy);

// "host:port", with brackets around an IPv6 address.
std::string ProxyJoinHostPort(const std::string& host, std::uint16_t port);

// The SOCKS5 method choice (version, method): whether user name and
// password follow, or the error.
enum class Socks5Auth { none, userPassword };
Result<Socks5Auth> Socks5ChoiceVerdict(const std::array<std::uint8_t, 2>& reply, bool haveUser);

// The reply to the user name and password.
MaybeError Socks5AuthVerdict(const std::array<std::uint8_t, 2>& reply);

// The first four bytes of the reply to CONNECT. On success, how much of the
// bound address and port follows; for a domain name (nameLength) a length
// byte comes first, which adds itself to `rest`.
struct Socks5ReplyTail {
  bool nameLength = false;
  std::size_t rest = 0;
};
Result<Socks5ReplyTail> Socks5ReplyVerdict(const std::array<std::uint8_t, 4>& reply);

}  // namespace burrow::net
