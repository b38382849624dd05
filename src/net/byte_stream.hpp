#pragma once
// The byte stream under a WebSocket connection: plain TCP for ws, TLS over
// TCP for wss. The connection reads and writes through this interface and
// never knows which one it has. One read and one write may be pending at the
// same time; Close() makes both fail at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "common/error.hpp"

namespace burrow::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> WriteAll(
      boost::asio::const_buffer buffer) = 0;
  // Several buffers in order, gathered into as few system calls as the
  // stream allows.
  virtual boost::asio::awaitable<boost::system::error_code> WriteGather(
      std::span<const boost::asio::const_buffer> buffers) = 0;
  // Closes the TCP socket at once, without a TLS close_notify.
  virtual void Close() = 0;
};

std::unique_ptr<ByteStream> MakePlainStream(boost::asio::ip::tcp::socket socket);

// The server side of TLS over an accepted socket, with the relay's
// certificate from context (which the stream keeps alive). Fails when the
// handshake does.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> AcceptTls(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context);

// The TLS handshake over a connected socket: SNI with serverName unless it
// is an IP address, and the chain and the host name verified against the
// system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> StartTls(
    boost::asio::ip::tcp::socket socket, std::string serverName);

}  // namespace burrow::net
