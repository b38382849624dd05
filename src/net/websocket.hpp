#pragma once
// The WebSocket client connection to the relay (RFC 6455, client side).
//
// Our own small layer on Asio sockets rather than Beast's websocket stream:
// the relay protocol needs text messages passed through without UTF-8
// checks, a close answer that echoes only the status code, reads that end as
// soon as the close frame is answered, exact violation texts with a 1002
// close, and writes after our own close failing with "websocket: close
// sent". Beast's stream does none of these and cannot be configured to.
//
// One task may read while others write. Writes of whole messages are
// serialised by the caller; frames are kept whole by the connection's own
// write lock, so the automatic pong and close answers written from the
// reading task can fall between two frames of a long message but never
// inside one. Everything runs on one io_context thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace burrow::net {

class ProxySettings;

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next data message, text or binary alike, whole. A failure carries
  // the texts of the error table; after a close frame from the peer,
  // Error::closeCode holds its status (1005 when it had none), and it is
  // 1006 when the stream ended without one. Pings and the peer's close are
  // answered from inside this call. Once it failed, it fails alike again.
  virtual boost::asio::awaitable<Result<std::string>> ReadMessage() = 0;

  // One text message made of the pieces in order, sent in frames of at most
  // 4096 bytes of payload. The pieces let a large body go out in place.
  virtual boost::asio::awaitable<MaybeError> WriteText(
      std::span<const std::string_view> pieces) = 0;

  // One close frame with this payload. Later writes fail with
  // "websocket: close sent".
  virtual boost::asio::awaitable<MaybeError> WriteClose(std::string_view payload) = 0;

  // Ends the network connection at once, without a close frame; a pending
  // read or write fails.
  virtual void CloseSocket() = 0;
};

// Dials a ws:// or wss:// URL: TCP (or the proxy hop), TLS for wss, the
// upgrade exchange; 45 seconds for the whole opening. The User-Agent of the
// upgrade request is Beast's product token (BOOST_BEAST_VERSION_STRING).
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> Dial(
    boost::asio::any_io_executor executor, std::string url);

// Dial with another limit on the opening, for tests of the limit.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWithin(
    boost::asio::any_io_executor executor, std::string url,
    std::chrono::steady_clock::duration limit);

// DialWithin with these proxy settings in place of the environment's, which
// a process reads only once: for tests that try several proxy settings in
// one process. settings must outlive the call.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWithin(
    boost::asio::any_io_executor executor, std::string url,
    std::chrono::steady_clock::duration limit, const ProxySettings& settings);

}  // namespace burrow::net
