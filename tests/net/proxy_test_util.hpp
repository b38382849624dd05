#pragma once
// Helpers of the proxy tests: a bounded run of one coroutine, a loopback
// echo server, and the port of a listener that is gone.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace burrow::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Runs main on io until it finishes, for at most bound. nullopt when it did
// not finish in time; an exception from main is thrown again here.
template <class T>
std::optional<T> RunBounded(asio::io_context& io, asio::awaitable<T> main,
                            std::chrono::seconds bound = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(main), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
    io.stop();
  });
  io.run_for(bound);
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "the test's coroutine did not finish within " << bound.count() << " s";
  return result;
}

// Echoes every byte back on every connection, on 127.0.0.1.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io,
                      asio::ip::address address = asio::ip::address_v4::loopback())
      : acceptor(io, tcp::endpoint(address, 0)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket) {
    char data[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), useTuple);
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(data, n), useTuple);
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor;
};

// Writes text and reads back as many bytes; what came back, or the error.
inline asio::awaitable<std::string> RoundTrip(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), useTuple);
  if (ec) co_return "write failed: " + ec.message();
  std::string back(text.size(), '\0');
  auto [rec, m] = co_await asio::async_read(socket, asio::buffer(back), useTuple);
  if (rec) co_return "read failed: " + rec.message();
  co_return back;
}

// A loopback port on which nothing listens (it did a moment ago).
inline std::uint16_t ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace burrow::net::testing
