/*
 * Runs a loopback HTTP server that answers each request with the same prepared reply after a fixed
 * delay. The constructor binds an OS-chosen port and builds the reply once. Run accepts
 * connections and spawns one serve coroutine for each. serve reads one request head at a time,
 * waits, writes the reply and counts it. The coroutines share only delay_, answer_ and answered_,
 * all on the acceptor's executor.
 */
#include "slow_origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace burrow::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

SlowOrigin::SlowOrigin(asio::any_io_executor executor, std::chrono::milliseconds delay, std::string body)
    : acceptor_(executor), delay_(delay) {
  // Port 0 lets the system pick a free port; port() reads back the one it chose.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  // A burst dials thousands of connections at once.
  acceptor_.listen(asio::socket_base::max_listen_connections);
  answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<void> SlowOrigin::Run() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    // operation_aborted means the acceptor was closed or cancelled, so accepting stops; any other
    // error is retried after a short pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors for a moment: the peer's dial waits in the
      // backlog while this waits for some to be freed.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> SlowOrigin::serve(tcp::socket socket) {
  std::string buffer;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 16 * 1024), "\r\n\r\n", kTuple);
    if (ec) co_return;
    // Only the head just read is dropped; pipelined bytes after it stay in the buffer for the next
    // read_until.
    buffer.erase(0, n);
    timer.expires_after(delay_);
    co_await timer.async_wait(kTuple);
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer_), kTuple);
    if (wec) co_return;
    // Counted only after the whole reply was written; a failed write ends the connection
    // uncounted.
    ++answered_;
  }
}

}  // namespace burrow::bench
