#pragma once
// The first step of every dial: a TCP connection to a host and port,
// trying each address the name resolves to in turn. A proxy hop starts the
// same way, towards the proxy, before the tunnel to the relay is asked for;
// the local forwarder uses the address loop alone, with addresses it has
// already looked up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace burrow::net {

// What trying a list of addresses came to.
struct ConnectAttempt {
  std::optional<boost::asio::ip::tcp::socket> socket;  // the first address that accepted
  boost::system::error_code error;                     // otherwise the last address's error
  boost::asio::ip::tcp::endpoint lastTried;            // valid when tried > 0
  std::size_t tried = 0;
  // Some address refused the connection: nothing listens on that port there,
  // which the forwarder reports apart from other failures.
  bool refused = false;
};

// Tries the addresses in order until one accepts (that socket has Nagle
// off). A cancellation stops the loop after the connect it interrupted;
// `error` is then operation_aborted.
boost::asio::awaitable<ConnectAttempt> ConnectEach(boost::asio::any_io_executor executor,
                                                   std::vector<boost::asio::ip::tcp::endpoint> addresses);

// Resolves host and tries its addresses in order; the error of the last
// address tried when none connects. Per-operation cancellation (for
// example a deadline raced with ||) reaches both the lookup and the connect.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> ConnectTcp(
    boost::asio::any_io_executor executor, std::string host, std::string port);

}  // namespace burrow::net
