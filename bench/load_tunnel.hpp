#pragma once
// The relay's end of one agent's tunnel, cut down to what a load test needs:
// the upgrade answer, the agent's masked frames read into whole messages,
// and a writer that sends queued HTTP_REQUEST messages in order.
//
// It is built for speed rather than for defence, so that the agent, not the
// load relay, is what a benchmark measures. Frames are read with one large
// buffer and each payload is copied once, unmasked a word at a time, into a
// message string that is reused from one message to the next and reserved
// to the size the caller expects, so a 13 MiB answer is never grown by
// doubling. A request's body (the same Base64 for every POST) is written
// from the caller's string in place. One thread; no locks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace burrow::bench {

class LoadTunnel {
 public:
  explicit LoadTunnel(boost::asio::ip::tcp::socket socket);

  // Reads the upgrade request and answers it with 101. Returns an error
  // text, empty on success.
  boost::asio::awaitable<std::string> Upgrade(std::chrono::steady_clock::duration within);

  // The next whole data message, or nullptr once the tunnel ended (close
  // frame, a broken frame, a message over maxMessage, a read error). The
  // text stays valid until the next call.
  boost::asio::awaitable<const std::string*> ReadMessage();

  // The size a data message is reserved to when it starts.
  void ExpectMessages(std::size_t size) { reserve_ = size; }

  // Queues one server text frame: head (frame head and the JSON before the
  // body), body (not owned: it must outlive the write) and tail.
  void Send(std::string head, std::string_view body = {}, std::string tail = {});

  // Writes what Send queued until Close(); run it once, beside ReadMessage.
  boost::asio::awaitable<void> RunWriter();

  void Close();
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  bool ended() const { return ended_; }
  // Why the tunnel ended, when it was not by Close().
  const std::string& endReason() const { return endReason_; }

 private:
  struct Outgoing {
    std::string head;
    std::string_view body;
    std::string tail;
  };

  // Consumes frames from the read buffer; true once a whole message is in.
  bool decode();
  void end(std::string reason);

  boost::asio::ip::tcp::socket socket_;
  std::string readBuffer_;
  std::size_t begin_ = 0, end_ = 0;

  // The frame whose payload is being read.
  bool inFrame_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::size_t maskPhase_ = 0;
  std::string control_;  // payload of a control frame
  std::string message_;
  std::size_t reserve_ = 0;

  std::deque<Outgoing> queue_;
  boost::asio::steady_timer wake_;
  bool ended_ = false;
  std::string endReason_;
};

}  // namespace burrow::bench
