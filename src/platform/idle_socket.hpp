#pragma once
// Whether an idle keep-alive connection may still carry a request. The
// check is one peek that does not wait; how a single peek is told not to
// wait differs between systems, so it lives here.
#include <boost/asio/ip/tcp.hpp>

namespace burrow::platform {

// True when nothing waits to be read on the socket: no bytes and no end of
// stream. Bytes or an end waiting on an idle connection mean the server
// closed it (or broke the protocol).
bool NothingToRead(boost::asio::ip::tcp::socket& socket);

}  // namespace burrow::platform
