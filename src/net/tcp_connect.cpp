/*
 * Resolves a host and port, then tries each resolved address in turn on fresh sockets until one
 * connects, with Nagle turned off. ConnectEach also serves callers that have addresses already.
 * When nothing connects, the error is that of the last address tried, with that address in the
 * text. A cancellation reaches both the lookup and the connects.
 */
#include "net/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "net/errors.hpp"

namespace burrow::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<ConnectAttempt> ConnectEach(asio::any_io_executor executor,
                                            std::vector<tcp::endpoint> addresses) {
  auto state = co_await asio::this_coro::cancellation_state;
  ConnectAttempt out;
  // Stands when the list is empty: tried stays 0 and the error is host_not_found.
  out.error = asio::error::host_not_found;
  for (const auto& address : addresses) {
    // Checked before each address, so a connect cut off by cancellation is recorded and no further
    // address is tried.
    if (state.cancelled() != asio::cancellation_type::none) break;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
    ++out.tried;
    out.lastTried = address;
    if (!ec) {
      // Requests and frames are written whole; there is nothing to gain from Nagle.
      boost::system::error_code ignored;
      // A failure to set the option is ignored; the connection is still returned.
      socket.set_option(tcp::no_delay(true), ignored);
      out.socket.emplace(std::move(socket));
      out.error = {};
      co_return out;
    }
    // Stays true once any address refused, even when a later address fails otherwise.
    if (ec == asio::error::connection_refused) out.refused = true;
    out.error = ec;
  }
  co_return out;
}

asio::awaitable<Result<tcp::socket>> ConnectTcp(asio::any_io_executor executor, std::string host,
                                                std::string port) {
  tcp::resolver resolver(executor);
  auto state = co_await asio::this_coro::cancellation_state;

  // The resolver has no per-operation cancellation of its own; cancel() is
  // how a cancellation reaches a lookup in progress.
  auto slot = state.slot();
  // The handler refers to the local resolver, so it is cleared right after the lookup and never
  // runs once resolving is over.
  if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  auto [resolveError, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (resolveError) co_return ErrorFrom(resolveError, Step::resolve, host);

  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  ConnectAttempt attempt = co_await ConnectEach(executor, std::move(addresses));
  if (attempt.socket) co_return std::move(*attempt.socket);

  // Used when nothing was tried, as when the lookup returns no addresses.
  std::string lastAddress = host + ":" + port;
  if (attempt.tried > 0) {
    std::ostringstream address;
    // The endpoint's stream form gives address and port, IPv6 inside brackets, e.g. "[::1]:443".
    address << attempt.lastTried;
    lastAddress = address.str();
  }
  co_return ErrorFrom(attempt.error, Step::connect, lastAddress);
}

}  // namespace burrow::net
