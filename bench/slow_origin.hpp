#pragma once
// A local HTTP server that answers every request after a fixed delay, with
// the same body each time: the origin of the slow-burst memory measure,
// where thousands of requests must be in the agent's hands at once.
//
// Keep-alive HTTP/1.1 on 127.0.0.1; it reads request heads only (up to
// 16 KiB), so it serves GET. Connections live until the peer closes them or
// the io_context stops.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace burrow::bench {

class SlowOrigin {
 public:
  SlowOrigin(boost::asio::any_io_executor executor, std::chrono::milliseconds delay, std::string body);

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t answered() const { return answered_; }

  // Accepts connections until the io_context stops.
  boost::asio::awaitable<void> Run();

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
  std::string answer_;  // head and body
  std::uint64_t answered_ = 0;
};

}  // namespace burrow::bench
