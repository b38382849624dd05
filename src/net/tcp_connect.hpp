#pragma once
// The first step of every dial: a TCP connection to a host and port,
// trying each address the name resolves to in turn. A proxy hop starts the
// same way, towards the proxy, before the tunnel to the relay is asked for.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "common/error.hpp"

namespace burrow::net {

// Resolves host and tries its addresses in order; the error of the last
// address tried when none connects. Per-operation cancellation (for
// example a deadline raced with ||) reaches both the lookup and the connect.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> ConnectTcp(
    boost::asio::any_io_executor executor, std::string host, std::string port);

}  // namespace burrow::net
