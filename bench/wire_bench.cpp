// The WebSocket path of the agent: masking, mask keys, the frame decoder,
// and whole messages through a real connection on loopback (written to a
// server thread that discards them, and read from one that sends them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "net/websocket.hpp"
#include "platform/console.hpp"
#include "tunnel/ws_frame.hpp"
#include "tunnel/ws_upgrade.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace burrow;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

// Deterministic pseudo-random bytes from a 32-bit linear congruential step with a fixed seed, so
// each call with the same n yields the same content. Unsigned overflow wraps modulo 2^32, and the
// top byte of the state is kept because the low bits of this recurrence cycle with short periods.
std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

void MaskInPlace(benchmark::State& state) {
  std::string data = bytes(static_cast<std::size_t>(state.range(0)));
  const ws::MaskKey key{0x12, 0x34, 0x56, 0x78};
  // The same buffer is masked on every pass, so it alternates between masked and plain; only the
  // cost matters here, not the content.
  for (auto _ : state) {
    ws::ApplyMask(data, key, 1);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One full client frame: head, copy and mask.
void EncodeMaskedFrame(benchmark::State& state) {
  const std::string payload = bytes(ws::kFragmentSize);
  std::string_view pieces[] = {payload};
  // Sized for the largest header plus one fragment and reused across iterations, so no allocation
  // falls inside the timed loop.
  std::string out(ws::kMaxHeaderSize + ws::kFragmentSize, '\0');
  const ws::MaskKey key{0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ws::EncodeMaskedFrame(out, ws::kText, false, pieces, 0, payload.size(), key));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ws::kFragmentSize));
}

// A mask key per frame straight from the secure random source.
void MaskKeyPerCall(benchmark::State& state) {
  ws::MaskKey key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RAND_bytes(key.data(), static_cast<int>(key.size())));
  }
}

// A mask key per frame from the pool of bulk-drawn random bytes.
void MaskKeyFromPool(benchmark::State& state) {
  // The source lives outside the loop, so the cost of its bulk draws is spread over all
  // iterations.
  ws::MaskKeySource keys;
  ws::MaskKey key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys.Next(key));
  }
}

// The relay's side: a message in masked 4 KiB frames, fed 64 KiB at a time.
void DecodeMaskedMessage(benchmark::State& state) {
  const std::string message = bytes(static_cast<std::size_t>(state.range(0)));
  std::string wire;
  // Builds the wire form once, before timing: TextFragment gives the opcode, fin flag and length
  // for each offset, and the loop breaks on the final fragment before advancing the offset.
  for (std::uint64_t offset = 0;;) {
    ws::Fragment f = ws::TextFragment(message.size(), offset);
    wire += ws::EncodeMaskedFrame(f.opcode, f.fin, std::string_view(message).substr(offset, f.length),
                                  ws::MaskKey{1, 2, 3, static_cast<std::uint8_t>(offset)});
    if (f.fin) break;
    offset += f.length;
  }
  for (auto _ : state) {
    // A fresh decoder per iteration keeps leftover state from one message out of the next.
    ws::FrameDecoder decoder(true);
    ws::Event event;
    // Slices of 64 KiB; substr clamps the last one to what is left. Only the event fetched after
    // the final slice is kept, and std::get throws if that event is not a DataMessage.
    for (std::size_t at = 0; at < wire.size(); at += 64 * kKiB) {
      decoder.Feed(std::string_view(wire).substr(at, 64 * kKiB));
      event = decoder.Next();
    }
    benchmark::DoNotOptimize(std::get<ws::DataMessage>(event).payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Base64 of a body in cache (json_bench has the 50 MiB figures, which the
// page faults of fresh memory dominate).
void Base64Encode(benchmark::State& state) {
  const std::string raw = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = burrow::Base64Encode(raw);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Base64Decode(benchmark::State& state) {
  // Encoded once outside the loop; 48 KiB of input gives exactly 64 KiB of text, since 49152 is a
  // multiple of 3.
  const std::string text = burrow::Base64Encode(bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto raw = burrow::Base64Decode(text);
    benchmark::DoNotOptimize(raw.value().data());
  }
  // Counted on the encoded text, the decoder's input, rather than on the raw bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Console lines of a busy agent: 64 handlers ready at once, each printing
// the two lines of a request, written to /dev/null. Argument 0: every line
// its own write (no Batching); 1: one write per turn of the loop.
void ConsoleLinesPerTurn(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY);
  console::SetSinksForTesting(
      [devNull](std::string_view t) { benchmark::DoNotOptimize(::write(devNull, t.data(), t.size())); },
      {});
  asio::io_context io(1);
  std::optional<console::Batching> batching;
  // Batching exists only for argument 1. It is held in an optional so it can be destroyed before
  // the sinks are reset.
  if (state.range(0) == 1) batching.emplace(io.get_executor());
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      asio::post(io, [] {
        console::Out("[Proxy] \xe2\x86\x92 GET /api/items?page=2\n");
        console::Out("[Proxy] \xe2\x9c\x93 200 GET /api/items?page=2\n");
      });
    }
    // run() returns once the 64 posted handlers have finished; restart() is required before the
    // next run() because run() leaves the context stopped.
    io.run();
    io.restart();
  }
  batching.reset();
  console::SetSinksForTesting({}, {});
  ::close(devNull);
  // Two lines for each of the 64 handlers.
  state.SetItemsProcessed(state.iterations() * 128);
}

// A server on its own thread: answers the upgrade, then either discards
// all it reads or sends `message` as one unmasked text frame per byte
// received.
class LoopbackServer {
 public:
  enum class Mode { discard, send };
  // Port 0 lets the system pick a free port, which url() reads back. io_ is declared before
  // acceptor_ and so constructed first, and the thread starts in the body, after every member
  // exists.
  LoopbackServer(Mode mode, std::string message)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        message_(std::move(message)) {
    thread_ = std::thread([this, mode] { serve(mode); });
  }
  // Blocks until serve() returns, which happens only after a read fails, for example when the
  // client closes its socket.
  ~LoopbackServer() {
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::uint64_t discarded() const { return discarded_; }

 private:
  void serve(Mode mode) {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    asio::streambuf head;
    // read_until may pull bytes past the blank line into head; all of them end up in request.
    asio::read_until(socket, head, "\r\n\r\n");
    std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // 19 is the length of the header name prefix being searched for.
    std::size_t at = request.find("Sec-WebSocket-Key: ") + 19;
    std::string key = request.substr(at, request.find("\r\n", at) - at);
    asio::write(socket, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                     ws::AcceptValue(key) + "\r\n\r\n"));
    boost::system::error_code ec;
    std::string buffer(256 * 1024, '\0');
    // Built once, because every reply carries the same message.
    std::string frameHead = ws::ServerFrameHead(ws::kText, true, message_.size());
    while (!ec) {
      // The loop ends on the first error, such as end of stream when the client closes.
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (mode == Mode::discard) {
        discarded_ += n;
      } else if (n > 0) {
        // A gather write sends head and message without first joining them into one buffer.
        std::array<asio::const_buffer, 2> frame = {asio::buffer(frameHead), asio::buffer(message_)};
        asio::write(socket, frame, ec);
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string message_;
  std::thread thread_;
  // Atomic because the server thread writes it while the benchmark thread may read it.
  std::atomic<std::uint64_t> discarded_{0};
};

// Drives the io_context until the dial coroutine finishes. conn is captured by reference and stays
// null if the dial fails; the context is then restarted for the caller's later runs.
std::shared_ptr<net::WsConnection> dial(asio::io_context& io, const std::string& url) {
  std::shared_ptr<net::WsConnection> conn;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto dialed = co_await net::Dial(io.get_executor(), url);
    if (dialed) conn = dialed.value();
  }, asio::detached);
  io.run();
  io.restart();
  return conn;
}

void WriteTextLoopback(benchmark::State& state) {
  const std::string message = bytes(static_cast<std::size_t>(state.range(0)));
  LoopbackServer server(LoopbackServer::Mode::discard, "");
  asio::io_context io(1);
  auto conn = dial(io, server.url());
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    // Each iteration spawns one complete message write and runs the context until it is done.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::string_view pieces[] = {message};
      // WriteText yields a value that tests true on failure.
      if (co_await conn->WriteText(pieces)) throw std::runtime_error("write failed");
    }, asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // Closing lets the server's read fail so its thread can end and the destructor's join returns.
  conn->CloseSocket();
}

void ReadMessageLoopback(benchmark::State& state) {
  LoopbackServer server(LoopbackServer::Mode::send,
                        bytes(static_cast<std::size_t>(state.range(0))));
  asio::io_context io(1);
  auto conn = dial(io, server.url());
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // One byte asks the server for the next message.
      std::string_view ask[] = {"x"};
      // The server answers each read it completes with one message, so this small frame triggers
      // exactly one reply.
      co_await conn->WriteText(ask);
      auto read = co_await conn->ReadMessage();
      // A short or failed read is reported as an error instead of being counted as throughput.
      if (!read || read.value().size() != static_cast<std::size_t>(state.range(0)))
        throw std::runtime_error("read failed");
    }, asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  conn->CloseSocket();
}

}  // namespace

BENCHMARK(MaskInPlace)->Arg(4 * kKiB)->Arg(1 * kMiB);
BENCHMARK(EncodeMaskedFrame);
BENCHMARK(MaskKeyPerCall);
BENCHMARK(MaskKeyFromPool);
// Millisecond units suit the multi-megabyte cases; the others use the default unit.
BENCHMARK(DecodeMaskedMessage)->Arg(4 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Encode)->Arg(48 * kKiB);
BENCHMARK(Base64Decode)->Arg(48 * kKiB);
// 0 writes each line on its own; 1 batches the lines of one loop turn.
BENCHMARK(ConsoleLinesPerTurn)->Arg(0)->Arg(1);
BENCHMARK(WriteTextLoopback)->Arg(64 * kKiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessageLoopback)->Arg(64 * kKiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
