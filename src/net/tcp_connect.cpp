#include "net/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "net/errors.hpp"

namespace burrow::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> ConnectTcp(asio::any_io_executor executor, std::string host,
                                                std::string port) {
  tcp::resolver resolver(executor);
  auto state = co_await asio::this_coro::cancellation_state;

  // The resolver has no per-operation cancellation of its own; cancel() is
  // how a cancellation reaches a lookup in progress.
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  auto [resolveError, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (resolveError) co_return ErrorFrom(resolveError, Step::resolve, host);

  boost::system::error_code last = asio::error::host_not_found;
  std::string lastAddress = host + ":" + port;
  for (const auto& entry : results) {
    if (state.cancelled() != asio::cancellation_type::none) break;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Frames are written whole; there is nothing to gain from Nagle.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
    std::ostringstream address;
    address << entry.endpoint();
    lastAddress = address.str();
  }
  co_return ErrorFrom(last, Step::connect, lastAddress);
}

}  // namespace burrow::net
