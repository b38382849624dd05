/*
 * Plays the relay's end of one WebSocket tunnel for load tests. Upgrade reads the request head,
 * answers 101 and moves any bytes read past the head into readBuffer_. ReadMessage drives decode
 * over that buffer, compacting it and reading more until a whole data message is in. decode
 * unmasks payloads into message_ or control_ and answers pings through Send. Send queues frames
 * and wakes RunWriter, which writes them in batches. end() sets ended_, closes the socket and
 * cancels wake_, which makes both the reading and the writing loops stop.
 */
#include "load_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "tunnel/ws_frame.hpp"
#include "tunnel/ws_upgrade.hpp"

namespace burrow::bench {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kReadBuffer = 1 << 20;
// Checked against the running size of message_, so a message split into many fragments is capped
// as a whole.
constexpr std::uint64_t kMaxMessage = 80ull << 20;  // a 50 MiB body in Base64 and more
// Caps the dynamic buffer, so an over-long head makes read_until fail instead of growing the
// buffer.
constexpr std::size_t kMaxUpgradeHead = 16 * 1024;

// XORs n bytes at p with the mask key, starting at key position phase:
// eight bytes at a time, which the compiler turns into vector code.
void unmask(char* p, std::size_t n, const unsigned char key[4], std::size_t phase) {
  unsigned char rotated[8];
  // Byte i of the payload uses key[(phase + i) & 3]; since 8 is a multiple of 4, the same
  // eight-byte pattern fits every word. Example: phase 5 gives key[1], key[2], key[3], key[0], and
  // so on.
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(phase + i) & 3];
  std::uint64_t word;
  // memcpy in and out avoids unaligned and type-punned loads.
  std::memcpy(&word, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ rotated[i & 7]);
}

// The value of a header in a request head, empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  // The search starts after the first CRLF, so the request line is never taken for a header.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t lineEnd = head.find("\r\n", at);
    // A line with no colon before its end is skipped.
    if (colon == std::string_view::npos || colon > lineEnd) continue;
    const std::string_view field = head.substr(at, colon - at);
    // The four-iterator std::equal also requires equal lengths, so a name that is only a prefix
    // does not match.
    const bool same = std::equal(field.begin(), field.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (same) return std::string(ws::TrimSpace(head.substr(colon + 1, lineEnd - colon - 1)));
  }
  return {};
}

}  // namespace

LoadTunnel::LoadTunnel(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), readBuffer_(kReadBuffer, '\0'), wake_(socket_.get_executor()) {
  boost::system::error_code ignored;
  // Turning off Nagle lets small frames such as pongs go out at once; if setting the option fails,
  // the socket is used as it is.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<std::string> LoadTunnel::Upgrade(std::chrono::steady_clock::duration within) {
  std::string head;
  asio::steady_timer timer(socket_.get_executor(), within);
  // The || operator races the read against the timer and cancels whichever finishes second; index
  // 1 means the timer won.
  auto read = co_await (asio::async_read_until(socket_, asio::dynamic_buffer(head, kMaxUpgradeHead), "\r\n\r\n",
                                               kTuple) ||
                        timer.async_wait(kTuple));
  if (read.index() == 1) co_return "no upgrade request within the time limit";
  auto [ec, n] = std::get<0>(read);
  if (ec) co_return "reading the upgrade request: " + ec.message();
  const std::string key = headerValue(std::string_view(head).substr(0, n), "sec-websocket-key");
  if (key.empty()) co_return "the upgrade request has no Sec-WebSocket-Key";
  // Frames the agent sent right behind its request.
  std::memcpy(readBuffer_.data(), head.data() + n, head.size() - n);
  end_ = head.size() - n;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::AcceptValue(key) + "\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(answer), kTuple);
  if (wec) co_return "writing the upgrade answer: " + wec.message();
  co_return std::string();
}

bool LoadTunnel::decode() {
  for (;;) {
    if (ended_) return false;
    if (!inFrame_) {
      const std::size_t avail = end_ - begin_;
      if (avail < 2) return false;
      const auto* p = reinterpret_cast<const unsigned char*>(readBuffer_.data() + begin_);
      // Byte 1 holds the mask bit and a 7-bit length; 126 and 127 mean a 2- or 8-byte big-endian
      // length follows. Example: 0xFE is masked with 126, so the head needs 2 + 2 + 4 = 8 bytes.
      const std::size_t length7 = p[1] & 0x7F;
      const std::size_t extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
      if (!(p[1] & 0x80)) {
        end("the agent sent an unmasked frame");
        return false;
      }
      // Returning without moving begin_ keeps the partial head so that ReadMessage can read the
      // rest of it.
      if (avail < 2 + extra + 4) return false;
      std::uint64_t length = length7;
      if (extra > 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | p[2 + i];
      }
      std::memcpy(mask_, p + 2 + extra, 4);
      begin_ += 2 + extra + 4;
      inFrame_ = true;
      opcode_ = p[0] & 0x0F;
      fin_ = (p[0] & 0x80) != 0;
      remaining_ = length;
      maskPhase_ = 0;
      // Opcodes from close upward are control frames and go to control_, which is emptied here.
      if (opcode_ >= ws::kClose) {
        if (length > ws::kMaxControlPayload) {
          end("a control frame longer than 125 bytes");
          return false;
        }
        control_.clear();
      } else {
        // Only text and binary start a new message; a continuation frame appends to message_.
        if (opcode_ == ws::kText || opcode_ == ws::kBinary) {
          message_.clear();
          if (message_.capacity() < reserve_) message_.reserve(reserve_);
        }
        // Written as a subtraction so that a 64-bit length cannot overflow the sum.
        if (length > kMaxMessage - message_.size()) {
          end("a message over " + std::to_string(kMaxMessage) + " bytes");
          return false;
        }
      }
    }

    std::string& into = opcode_ >= ws::kClose ? control_ : message_;
    // Takes as much of the payload as is buffered. maskPhase_ keeps the key position across reads:
    // with 6 of 10 bytes in, the next part starts at key[(6 + i) & 3].
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - begin_, remaining_));
    const std::size_t at = into.size();
    into.append(readBuffer_, begin_, take);
    unmask(into.data() + at, take, mask_, maskPhase_);
    maskPhase_ += take;
    begin_ += take;
    remaining_ -= take;
    if (remaining_ > 0) return false;
    inFrame_ = false;

    if (opcode_ == ws::kPing) {
      Send(ws::ServerFrame(ws::kPong, control_));
    } else if (opcode_ == ws::kClose) {
      end("the agent sent a close frame");
      return false;
    } else if (opcode_ < ws::kClose && fin_) {
      return true;
    }
  }
}

asio::awaitable<const std::string*> LoadTunnel::ReadMessage() {
  for (;;) {
    if (decode()) co_return &message_;
    if (ended_) co_return nullptr;
    // Payload bytes were all taken: what is left is part of a frame head.
    std::memmove(readBuffer_.data(), readBuffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(readBuffer_.data() + end_, readBuffer_.size() - end_), kTuple);
    if (ec) {
      end("reading from the agent: " + ec.message());
      co_return nullptr;
    }
    end_ += n;
  }
}

void LoadTunnel::Send(std::string head, std::string_view body, std::string tail) {
  if (ended_) return;
  // If the writer is in the middle of a write, the cancel finds no wait, but the writer sees the
  // queue is not empty on its next pass.
  queue_.push_back(Outgoing{std::move(head), body, std::move(tail)});
  wake_.cancel();
}

asio::awaitable<void> LoadTunnel::RunWriter() {
  std::vector<Outgoing> batch;
  std::vector<asio::const_buffer> buffers;
  while (!ended_) {
    if (queue_.empty()) {
      // A wait that never expires: only Send or end() ends it, by cancelling.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    batch.clear();
    buffers.clear();
    while (!queue_.empty() && batch.size() < 256) {
      // Items move into batch so their owned head and tail strings live until the gathered write
      // completes.
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& item : batch) {
      buffers.emplace_back(item.head.data(), item.head.size());
      // Empty body and tail are left out, so no zero-length buffers are passed.
      if (!item.body.empty()) buffers.emplace_back(item.body.data(), item.body.size());
      if (!item.tail.empty()) buffers.emplace_back(item.tail.data(), item.tail.size());
    }
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    // end() sets ended_, so the loop stops after a failed write.
    if (ec) end("writing to the agent: " + ec.message());
  }
}

// Sets an empty end reason, unless the tunnel had already ended for some other reason.
void LoadTunnel::Close() { end(""); }

void LoadTunnel::end(std::string reason) {
  if (ended_) return;
  ended_ = true;
  endReason_ = std::move(reason);
  boost::system::error_code ignored;
  // Closing the socket cancels a pending read or write, so ReadMessage returns nullptr and
  // RunWriter returns.
  socket_.close(ignored);
  wake_.cancel();
}

}  // namespace burrow::bench
