/*
 * Opens the TCP hop to a relay: connectToRelay asks the ProxySettings whether a proxy applies,
 * then either connects straight to the relay or connects to the proxy and runs an HTTP CONNECT or
 * SOCKS5 exchange on that socket. Both exchanges read the proxy's answer exactly to its end, so
 * the returned socket's next byte is the relay's. I/O errors come back as values through useTuple,
 * and the public wrappers turn a thrown cancellation into an Error as well. Error texts name only
 * the proxy's host and port.
 */
#include "net/proxy_dial.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "net/proxy_answer.hpp"
#include "net/tcp_connect.hpp"

namespace burrow::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Completion token that hands back the error_code as part of a tuple instead of throwing, so each
// failed read or write can become an ioError value.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Only a host wrapped in both brackets is changed, e.g. "[::1]" becomes "::1"; an unbracketed
// host, or "[" alone, comes back as given.
std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The relay's host goes into the request line and a header: anything that
// could end either is refused rather than sent.
bool safeForRequestLine(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Rejects space, CR, LF and every other control byte, DEL, and the '/' and '@' that would
    // change how the authority reads; bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@') return false;
  }
  return true;
}

Error ioError(const ProxyServer& proxy, const error_code& ec) {
  // End of stream gets a fixed text; every other failure uses the system message.
  std::string text = ec == asio::error::eof ? "connection closed" : ec.message();
  return Error("proxy " + ProxyJoinHostPort(proxy.host, proxy.port) + ": " + text);
}

// Reads the answer head up to and including its empty line, and not one byte
// more: the bytes behind it already belong to the relay. Peeking shows what
// has arrived; only the part up to the end of the head is then taken off the
// socket. Bare LF line ends are accepted as well as CRLF.
asio::awaitable<Result<std::string>> readHead(tcp::socket& socket, const ProxyServer& proxy) {
  std::string head;
  std::array<char, 1024> chunk;
  for (;;) {
    // The peek takes nothing off the socket, so it shows bytes already consumed by earlier rounds
    // no more; each round sees only new data.
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(chunk), tcp::socket::message_peek, useTuple);
    if (ec) co_return ioError(proxy, ec);
    std::size_t before = head.size();
    head.append(chunk.data(), n);
    const std::size_t end = ProxyHeadEnd(head, before);
    // With no end yet, the whole peeked chunk is consumed; otherwise only up to the head's end,
    // e.g. before 30, end 50 takes 20 bytes.
    std::size_t take = end == std::string::npos ? n : end - before;
    // These bytes are already in head from the peek; the read only removes them from the socket,
    // and the chunk's contents are not used.
    auto [readEc, got] = co_await asio::async_read(socket, asio::buffer(chunk.data(), take), useTuple);
    if (readEc) co_return ioError(proxy, readEc);
    if (end != std::string::npos) {
      head.resize(end);
      co_return head;
    }
    // Checked after a full chunk was appended, so head can reach up to 1024 bytes past
    // kMaxProxyHeadSize before this fails.
    if (head.size() > kMaxProxyHeadSize) {
      co_return Error("proxy " + ProxyJoinHostPort(proxy.host, proxy.port) + ": answer head too long");
    }
  }
}

asio::awaitable<MaybeError> httpConnect(tcp::socket& socket, const ProxyServer& proxy,
                                        std::string host, std::uint16_t port) {
  host = stripBrackets(std::move(host));
  if (!safeForRequestLine(host)) co_return Error("proxy: invalid relay host");
  std::string target = ProxyJoinHostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // A user without a password, or a password without a user, sends no Proxy-Authorization header
  // at all.
  if (proxy.user && proxy.password) {
    request += "Proxy-Authorization: Basic " + Base64Encode(*proxy.user + ":" + *proxy.password) + "\r\n";
  }
  request += "\r\n";
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(request), useTuple);
  if (ec) co_return ioError(proxy, ec);

  auto head = co_await readHead(socket, proxy);
  if (!head) co_return head.error();

  // The head is parsed only after the exchange; the bytes behind the head stay in the socket for
  // the relay.
  co_return ConnectAnswerError(*head, proxy);
}

asio::awaitable<MaybeError> socks5Connect(tcp::socket& socket, const ProxyServer& proxy,
                                          std::string host, std::uint16_t port) {
  constexpr std::uint8_t version = 5;
  constexpr std::uint8_t noAuth = 0, userPassword = 2;

  host = stripBrackets(std::move(host));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 2> choice;
  std::array<std::uint8_t, 4> in;

  // The greeting offers user/password authentication only when there is a user;
  // Socks5ChoiceVerdict then judges the method the proxy chose against that.
  out = proxy.user ? std::vector<std::uint8_t>{version, 2, noAuth, userPassword}
                   : std::vector<std::uint8_t>{version, 1, noAuth};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple); ec) {
    co_return ioError(proxy, ec);
  }
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(choice), useTuple); ec) {
    co_return ioError(proxy, ec);
  }
  auto auth = Socks5ChoiceVerdict(choice, proxy.user.has_value());
  if (!auth) co_return auth.error();
  if (*auth == Socks5Auth::userPassword) {
    const std::string& user = *proxy.user;
    // An absent password is sent as an empty one.
    std::string password = proxy.password.value_or("");
    // Each length travels in a single byte, so 255 is the most either can hold.
    if (user.size() > 255 || password.size() > 255) {
      co_return Error("socks5: user name or password longer than 255 bytes");
    }
    // The leading 1 is the sub-negotiation version byte, not the SOCKS version.
    out = {1, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple);
    // The credentials are overwritten in the buffer once written, whether or not the write
    // succeeded.
    std::fill(out.begin(), out.end(), 0);
    if (ec) co_return ioError(proxy, ec);
    // The two-byte choice buffer is reused for the two-byte authentication reply.
    if (auto [rec, m] = co_await asio::async_read(socket, asio::buffer(choice), useTuple); rec) {
      co_return ioError(proxy, rec);
    }
    if (auto failed = Socks5AuthVerdict(choice)) co_return *failed;
  }

  out = {version, 1 /* CONNECT */, 0};
  error_code parseEc;
  auto address = asio::ip::make_address(host, parseEc);
  // Address type 1 carries the four IPv4 bytes, 4 the sixteen IPv6 bytes, and 3 a length-prefixed
  // name that the proxy resolves.
  if (!parseEc && address.is_v4()) {
    out.push_back(1);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!parseEc && address.is_v6()) {
    out.push_back(4);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255) co_return Error("socks5: invalid relay host name");
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // Port in network byte order: 443 becomes 0x01 then 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple); ec) {
    co_return ioError(proxy, ec);
  }

  // The reply's length depends on its bound address; all of it is read so
  // the stream starts exactly at the relay's first byte.
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(in), useTuple); ec) {
    co_return ioError(proxy, ec);
  }
  auto tail = Socks5ReplyVerdict(in);
  if (!tail) co_return tail.error();
  std::size_t rest = tail->rest;
  // For a name address the reply carries its length in one more byte, which is read first and
  // added to the bytes still owed.
  if (tail->nameLength) {
    std::uint8_t len = 0;
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&len, 1), useTuple); ec) {
      co_return ioError(proxy, ec);
    }
    rest += len;
  }
  // Sized for a 255-byte name plus the two port bytes; the bound address is read only to drain it
  // and is not kept.
  std::array<std::uint8_t, 257> bound;
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bound.data(), rest), useTuple); ec) {
    co_return ioError(proxy, ec);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<tcp::socket>> connectToRelay(asio::any_io_executor ex,
                                                    const ProxySettings& settings, bool secure,
                                                    std::string host, std::uint16_t port) {
  // The proxy decision sees the host as given, brackets included; stripping happens only after it.
  auto choice = settings.ProxyFor(secure, host, port);
  if (!choice) co_return choice.error();
  host = stripBrackets(std::move(host));
  // Without a proxy the relay is dialed directly and no handshake runs.
  if (!*choice) co_return co_await ConnectTcp(ex, host, std::to_string(port));

  const ProxyServer& proxy = **choice;
  auto socket = co_await ConnectTcp(ex, proxy.host, std::to_string(proxy.port));
  // A failure to reach the proxy is prefixed with "proxy" so it reads apart from a relay failure.
  if (!socket) co_return Error::Wrap("proxy", socket.error());
  // Not a ?: of two co_awaits: GCC 12 destroys the result of such an
  // expression twice.
  MaybeError failed;
  if (proxy.kind == ProxyServer::Kind::Socks5) {
    failed = co_await socks5Connect(*socket, proxy, host, port);
  } else {
    failed = co_await httpConnect(*socket, proxy, host, port);
  }
  if (failed) co_return *failed;
  co_return std::move(*socket);
}

// Asio throws operation_aborted from the next co_await once the awaiting
// coroutine has been cancelled; callers here get an Error instead.
template <class T>
asio::awaitable<T> catchCancellation(asio::awaitable<T> op) {
  // Only system_error is turned into an Error here; any other exception passes through to the
  // caller.
  std::string failure;
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
  }
  co_return Error(failure);
}

}  // namespace

asio::awaitable<MaybeError> HttpConnect(tcp::socket& socket, ProxyServer proxy, std::string host,
                                        std::uint16_t port) {
  // proxy is held by value in this frame, which outlives the inner coroutine that only refers to
  // it.
  co_return co_await catchCancellation(httpConnect(socket, proxy, std::move(host), port));
}

asio::awaitable<MaybeError> Socks5Connect(tcp::socket& socket, ProxyServer proxy,
                                          std::string host, std::uint16_t port) {
  co_return co_await catchCancellation(socks5Connect(socket, proxy, std::move(host), port));
}

asio::awaitable<Result<tcp::socket>> ConnectToRelay(asio::any_io_executor ex, bool secure,
                                                    std::string host, std::uint16_t port) {
  // The settings come from the environment, read at the first call of the run and reused after.
  co_return co_await catchCancellation(
      connectToRelay(ex, ProxySettingsFromEnvironment(), secure, std::move(host), port));
}

asio::awaitable<Result<tcp::socket>> ConnectToRelay(asio::any_io_executor ex,
                                                    const ProxySettings& settings, bool secure,
                                                    std::string host, std::uint16_t port) {
  co_return co_await catchCancellation(
      connectToRelay(ex, settings, secure, std::move(host), port));
}

}  // namespace burrow::net
