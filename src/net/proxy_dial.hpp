#pragma once
// The TCP hop to the relay: straight to it, or through the HTTP CONNECT or
// SOCKS5 proxy that the environment names. What comes back is a socket on
// which the relay's TLS or WebSocket handshake can start at once: the proxy
// exchange is read byte-exact, so no byte the relay sends early is lost.
//
// Nothing here has a time limit: the caller bounds the whole opening, and
// cancelling the awaiting coroutine (or, for the handshakes, closing the
// socket) ends any step. Failures come back as Error values, cancellation
// included; error texts never carry the proxy's user name or password.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "net/proxy_config.hpp"

namespace burrow::net {

// Asks the HTTP proxy on socket for a tunnel to host:port ("CONNECT
// host:port HTTP/1.1" with a Host header, and Basic Proxy-Authorization when
// the proxy has both a user and a password). Any answer but 200 fails with
// the answer's reason phrase as the whole error text.
boost::asio::awaitable<MaybeError> HttpConnect(boost::asio::ip::tcp::socket& socket,
                                               ProxyServer proxy, std::string host,
                                               std::uint16_t port);

// Asks the SOCKS5 proxy on socket (RFC 1928) for a connection to host:port,
// authenticating with user name and password (RFC 1929) when the proxy has a
// user. A host name goes to the proxy as a name, for the proxy to resolve.
boost::asio::awaitable<MaybeError> Socks5Connect(boost::asio::ip::tcp::socket& socket,
                                                 ProxyServer proxy, std::string host,
                                                 std::uint16_t port);

// Connects to the relay at host:port (host may carry IPv6 brackets) as the
// proxy variables of this run direct: through the proxy they name, or
// straight, trying each address the name resolves to in turn.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> ConnectToRelay(
    boost::asio::any_io_executor ex, bool secure, std::string host, std::uint16_t port);

// The same with explicit settings, which must outlive the call.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> ConnectToRelay(
    boost::asio::any_io_executor ex, const ProxySettings& settings, bool secure,
    std::string host, std::uint16_t port);

}  // namespace burrow::net
