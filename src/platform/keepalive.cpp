/*
 * Turns on TCP keep-alive for a socket with an idle time, probe interval and probe count, through
 * the per-socket options where the headers have them and through one Windows ioctl where they do
 * not. The relay's values sit in a mutex-guarded global that starts as kRelayKeepAlive; tests may
 * replace it, and EnableRelayKeepAlive copies it under the lock before applying it.
 */
#include "platform/keepalive.hpp"

#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace burrow::platform {

namespace {

std::mutex gRelayMu;
KeepAlive gRelay = kRelayKeepAlive;

#ifdef _WIN32
using Handle = SOCKET;
boost::system::error_code lastError() {
  return {WSAGetLastError(), boost::system::system_category()};
}
// Unused where older MinGW headers leave only the ioctl below.
[[maybe_unused]] bool setInt(Handle s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}
#else
using Handle = int;
boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }
bool setInt(Handle s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value) == 0;
}
#endif

}  // namespace

boost::system::error_code EnableKeepAlive(boost::asio::ip::tcp::socket& socket,
                                          const KeepAlive& values) {
  const Handle s = socket.native_handle();
  // The duration counts go to the socket options as they are; only the ioctl path below multiplies
  // them by 1000 to give milliseconds.
  const int idle = static_cast<int>(values.idle.count());
  const int interval = static_cast<int>(values.interval.count());
#if defined(_WIN32) && !defined(TCP_KEEPCNT)
  // Older MinGW headers lack the per-socket options of Windows 10; the
  // ioctl sets idle time and interval (in milliseconds) together.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<u_long>(idle) * 1000;
  settings.keepaliveinterval = static_cast<u_long>(interval) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
               nullptr) != 0)
    return lastError();
  return {};
#else
  // The chain stops at the first option that fails and returns errno from that call; options set
  // before it stay set.
  if (!setInt(s, SOL_SOCKET, SO_KEEPALIVE, 1) || !setInt(s, IPPROTO_TCP, TCP_KEEPIDLE, idle) ||
      !setInt(s, IPPROTO_TCP, TCP_KEEPINTVL, interval) ||
      !setInt(s, IPPROTO_TCP, TCP_KEEPCNT, values.count))
    return lastError();
  return {};
#endif
}

void EnableRelayKeepAlive(boost::asio::ip::tcp::socket& socket) {
  KeepAlive values;
  {
    std::lock_guard<std::mutex> g(gRelayMu);
    // Copied under the lock so that the socket calls run without holding it.
    values = gRelay;
  }
  (void)EnableKeepAlive(socket, values);
}

void SetRelayKeepAliveForTesting(const KeepAlive& values) {
  std::lock_guard<std::mutex> g(gRelayMu);
  gRelay = values;
}

}  // namespace burrow::platform
