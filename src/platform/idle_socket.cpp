#include "platform/idle_socket.hpp"

#ifndef _WIN32
#include <sys/socket.h>

#include <cerrno>
#endif

namespace burrow::platform {

bool NothingToRead(boost::asio::ip::tcp::socket& socket) {
  char byte = 0;
#ifndef _WIN32
  // MSG_DONTWAIT makes this one call, instead of switching the socket's
  // mode around a peek.
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  socket.receive(boost::asio::buffer(&byte, 1), boost::asio::ip::tcp::socket::message_peek, ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == boost::asio::error::would_block;
#endif
}

}  // namespace burrow::platform
