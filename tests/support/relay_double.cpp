/*
 * Implements a WebSocket relay double whose work all runs on one io_context thread. An accept
 * coroutine spawns a serve coroutine per connection. That coroutine does an optional TLS
 * handshake, reads the HTTP head, answers it as the current UpgradeAnswer says, publishes a
 * RelayConnection for waitConnection, and then parses frames until the stream ends. Frames and
 * reassembled messages go into per-connection deques guarded by a mutex and condition variable,
 * which the test thread's nextFrame, nextText and waitClosed wait on. Test-side sends and socket
 * changes are posted to the io thread and awaited for at most kIoBound. Every coroutine holds an
 * ActiveCount, so the destructor can close sockets, wait for the count to reach zero, and only
 * then free the sockets.
 */
#include "relay_double.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ascii.hpp"

namespace burrow::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The longest time any test-thread call waits for work handed to the io thread; after it, the
// caller goes on without the result.
constexpr auto kIoBound = 5s;

// The value of a header in a request head, empty when absent.
std::string HeaderValue(const std::string& head, std::string_view name) {
  // Only the search uses the lowered copy. The value is cut from head at the same offsets, so its
  // case is kept; only spaces are trimmed.
  const std::string lowered = LowerAscii(head);
  const std::string needle = "\r\n" + LowerAscii(name) + ":";
  std::size_t at = lowered.find(needle);
  if (at == std::string::npos) return {};
  std::size_t start = at + needle.size();
  std::size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// RFC 6455 section 4.2.2, written apart from the agent's code on purpose.
std::string AcceptFor(const std::string& key) {
  // The key with the fixed string appended is hashed with SHA-1 and base64-encoded. The 20-byte
  // digest becomes 28 characters, which fits in encoded.
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// Counts the coroutines of the double that are still running, so the
// destructor can wait for them before it frees the sockets they use.
class ActiveCount {
 public:
  explicit ActiveCount(std::atomic<int>& count) : count_(count) { ++count_; }
  ~ActiveCount() { --count_; }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;

 private:
  // The referenced counter must outlive every ActiveCount made from it.
  std::atomic<int>& count_;
};

}  // namespace

// Shared by the io thread's coroutines and the test thread's RelayConnection handle. Fields above
// mu are touched only on the io thread, and those from mu down only under mu.
struct RelayConnection::Impl {
  asio::io_context& io;
  std::atomic<int>& active;
  std::unique_ptr<tcp::socket> plain;
  // The accept loop sets exactly one of plain and tls; the destructor resets both.
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::string pending;  // bytes read but not parsed yet
  // holdReading: while held, the reader waits on the gate, a timer that
  // never expires and is cancelled to let it go.
  bool held = false;
  asio::steady_timer gate;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string request;
  std::deque<WsFrame> frames;
  std::deque<std::string> messages;
  bool closed = false;

  Impl(asio::io_context& context, std::atomic<int>& count)
      : io(context), active(count), gate(context) {}

  tcp::socket& socket() { return plain ? *plain : tls->next_layer(); }

  asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
    if (plain) co_return co_await plain->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return co_await tls->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<error_code> writeAll(const std::string& bytes) {
    // Once the destructor has freed the sockets, a late write gets an error instead of using a
    // null stream.
    if (!plain && !tls) co_return asio::error::bad_descriptor;
    auto [ec, n] = plain ? co_await asio::async_write(*plain, asio::buffer(bytes),
                                                      asio::as_tuple(asio::use_awaitable))
                         : co_await asio::async_write(*tls, asio::buffer(bytes),
                                                      asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Reads exactly n bytes into out; false when the stream ended first.
  asio::awaitable<bool> readExact(std::size_t n, std::string& out) {
    char chunk[16 * 1024];
    while (pending.size() < n) {
      // The timer expires at time_point::max, so a wait ends only on cancel. held is re-checked
      // after each wake, so the reader passes only once held is false; a read already in progress
      // is not stopped.
      while (held) {
        gate.expires_at(asio::steady_timer::time_point::max());
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, got] = co_await readSome(asio::buffer(chunk));
      if (ec) co_return false;
      pending.append(chunk, got);
    }
    out = pending.substr(0, n);
    pending.erase(0, n);
    co_return true;
  }

  // Records every frame until the stream ends.
  asio::awaitable<void> readFrames() {
    std::string message;
    std::string bytes;
    for (;;) {
      if (!co_await readExact(2, bytes)) break;
      auto b0 = static_cast<std::uint8_t>(bytes[0]);
      auto b1 = static_cast<std::uint8_t>(bytes[1]);
      WsFrame frame;
      frame.opcode = b0 & 0x0F;
      frame.fin = (b0 & 0x80) != 0;
      frame.rsv = (b0 & 0x70) != 0;
      frame.masked = (b1 & 0x80) != 0;
      std::uint64_t length = b1 & 0x7F;
      // 126 means a 16-bit big-endian length follows and 127 a 64-bit one. For example, bytes 0x01
      // 0x00 after 126 give 256.
      if (length >= 126) {
        std::size_t extra = length == 126 ? 2 : 8;
        if (!co_await readExact(extra, bytes)) break;
        length = 0;
        for (char c : bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
      }
      std::string key;
      if (frame.masked) {
        if (!co_await readExact(4, key)) break;
        // maskKey holds the four key bytes most significant first, matching how Frame writes them,
        // while the raw bytes in key unmask the payload at index i mod 4.
        for (char c : key) frame.maskKey = (frame.maskKey << 8) | static_cast<std::uint8_t>(c);
      }
      if (!co_await readExact(static_cast<std::size_t>(length), frame.payload)) break;
      if (frame.masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
      }

      std::lock_guard lock(mu);
      // A text or binary frame starts a new message and a continuation frame (opcode 0) extends
      // it. Frames with opcodes above 2 are kept only in frames, never in messages.
      if (frame.opcode == 1 || frame.opcode == 2) message.clear();
      if (frame.opcode <= 2) {
        message += frame.payload;
        if (frame.fin) messages.push_back(std::move(message));
      }
      // Every frame, control frames included, is queued in arrival order.
      frames.push_back(std::move(frame));
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    // Any read failure, including end of stream, marks the connection closed and wakes every
    // waiter.
    closed = true;
    cv.notify_all();
  }

  void closeSocket() {
    // Releases a held reader first so it can see the closed socket and end. Once the sockets have
    // been freed, releasing the reader is all this does.
    held = false;
    gate.cancel();
    if (!plain && !tls) return;
    error_code ignored;
    socket().close(ignored);
  }

  // Runs f on the io thread and waits for it, at most kIoBound.
  template <class F>
  bool runOnIo(F f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(io, [f = std::move(f), done]() mutable {
      f();
      done->set_value();
    });
    // Returns false if f has not finished within kIoBound. The promise is shared, so the posted
    // task can still complete safely after the caller has gone on.
    return future.wait_for(kIoBound) == std::future_status::ready;
  }
};

struct RelayDouble::Impl {
  asio::io_context io;
  // Keeps io.run from returning even after every coroutine has ended; the destructor resets it
  // before stopping the context.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<ssl::context> tlsContext;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<int> active{0};
  std::atomic<int> accepted{0};
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  UpgradeAnswer answer = UpgradeAnswer::accept;
  std::string earlyBytes;
  std::deque<std::shared_ptr<RelayConnection>> ready;
  // Every accepted connection, published or not, so the destructor can close them all.
  std::vector<std::shared_ptr<RelayConnection::Impl>> all;

  asio::awaitable<void> acceptLoop() {
    ActiveCount count(active);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Ends when the acceptor is closed by stopListening or the destructor.
      if (ec) break;
      // Counted before any handshake, so connections that fail the handshake or never get an
      // answer are included.
      ++accepted;
      auto conn = std::make_shared<RelayConnection::Impl>(io, active);
      if (tlsContext) {
        conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tlsContext);
      } else {
        conn->plain = std::make_unique<tcp::socket>(std::move(socket));
      }
      {
        std::lock_guard lock(mu);
        all.push_back(conn);
      }
      // The coroutine holds its own shared_ptr, so the connection state lives as long as serve
      // does.
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<RelayConnection::Impl> conn) {
    ActiveCount count(active);
    if (conn->tls) {
      auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
      // A failed handshake closes the socket, and the connection is never published.
      if (ec) {
        conn->closeSocket();
        co_return;
      }
    }

    // The request head.
    char chunk[4096];
    std::size_t end;
    while ((end = conn->pending.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await conn->readSome(asio::buffer(chunk));
      if (ec) co_return;
      conn->pending.append(chunk, n);
    }
    std::string head = conn->pending.substr(0, end + 4);
    // Bytes past the blank line stay in pending; they are frames the client sent early, and
    // readFrames reads them first.
    conn->pending.erase(0, end + 4);

    UpgradeAnswer mode;
    std::string early;
    {
      std::lock_guard lock(mu);
      // The answer and early bytes are read once per connection, so a change affects only heads
      // read afterwards.
      mode = answer;
      early = earlyBytes;
    }
    std::string key = HeaderValue(head, "Sec-WebSocket-Key");
    std::string reply;
    switch (mode) {
      case UpgradeAnswer::accept:
      // wrongAccept hashes the key with "x" appended, so the Accept value does not match the key.
      // earlyBytes follow the 101 headers in the same write.
      case UpgradeAnswer::wrongAccept:
        reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                AcceptFor(mode == UpgradeAnswer::accept ? key : key + "x") + "\r\n\r\n" + early;
        break;
      case UpgradeAnswer::status200:
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        break;
      case UpgradeAnswer::garbage:
        reply = "SSH-2.0-Nope\r\n\r\n";
        break;
      // Writes nothing but still publishes the connection and reads frames.
      case UpgradeAnswer::silent:
        break;
    }
    // writeAll returns an error_code, which is true on failure; a failed write ends serve without
    // publishing the connection.
    if (!reply.empty() && co_await conn->writeAll(reply)) co_return;

    {
      std::lock_guard lock(conn->mu);
      conn->request = head;
    }
    {
      std::lock_guard lock(mu);
      // Published only after the reply has gone out, so a test that gets the handle can send
      // frames at once.
      ready.push_back(std::make_shared<RelayConnection>(conn));
      cv.notify_all();
    }
    co_await conn->readFrames();
  }
};

// --- RelayConnection ---------------------------------------------------------

RelayConnection::RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConnection::~RelayConnection() = default;

std::string RelayConnection::request() const {
  std::lock_guard lock(impl_->mu);
  return impl_->request;
}

std::optional<WsFrame> RelayConnection::nextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Frames queued before the close are still handed out; nullopt comes only on timeout, or once
  // the queue is empty after the close.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; });
  if (impl_->frames.empty()) return std::nullopt;
  WsFrame frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

// Frames of other opcodes are taken from the queue and discarded. For example, waiting for opcode
// 8 drops any pings before it.
std::optional<WsFrame> RelayConnection::nextFrame(int opcode, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    auto frame = nextFrame(left);
    if (!frame) return std::nullopt;
    if (frame->opcode == opcode) return frame;
  }
}

std::optional<std::string> RelayConnection::nextText(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Binary messages arrive here too, since readFrames reassembles both kinds into messages.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  if (impl_->messages.empty()) return std::nullopt;
  std::string message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

bool RelayConnection::sendRaw(std::string bytes) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  auto impl = impl_;
  // The write runs as its own counted coroutine on the io thread, so the destructor waits for it.
  // false means the write failed or took longer than kIoBound.
  asio::co_spawn(
      impl->io,
      [impl, bytes = std::move(bytes), done]() -> asio::awaitable<void> {
        ActiveCount count(impl->active);
        error_code ec = co_await impl->writeAll(bytes);
        done->set_value(!ec);
      },
      asio::detached);
  return future.wait_for(kIoBound) == std::future_status::ready && future.get();
}

std::string RelayConnection::Frame(std::uint8_t byte0, std::string_view payload,
                                   std::optional<std::uint32_t> maskKey) {
  std::string out;
  out += static_cast<char>(byte0);
  std::uint8_t maskBit = maskKey ? 0x80 : 0x00;
  // Up to 125 bytes the length fits in byte 1; up to 65535 it is 126 plus two bytes; beyond that
  // it is 127 plus eight bytes, all big-endian. A 300-byte payload gives 0x7E, then 0x01 0x2C.
  if (payload.size() <= 125) {
    out += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
  }
  if (!maskKey) return out + std::string(payload);
  char key[4];
  // Key bytes are written most significant first, the same order readFrames reads them in.
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>((*maskKey >> (24 - 8 * i)) & 0xFF);
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string RelayConnection::Frame(int opcode, bool fin, std::string_view payload) {
  return Frame(static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F)), payload);
}

bool RelayConnection::sendText(std::string_view text) { return sendRaw(Frame(1, true, text)); }
bool RelayConnection::sendBinary(std::string_view data) { return sendRaw(Frame(2, true, data)); }
bool RelayConnection::sendPing(std::string_view data) { return sendRaw(Frame(9, true, data)); }

bool RelayConnection::sendClose(int code, std::string_view reason) {
  std::string payload;
  // The status code goes big-endian before the reason; 1000 becomes 0x03 0xE8.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return sendRaw(Frame(8, true, payload));
}

// A close frame with an empty payload, so it carries no status code.
bool RelayConnection::sendCloseNoStatus() { return sendRaw(Frame(8, true, "")); }

void RelayConnection::dropTcp() {
  auto impl = impl_;
  impl->runOnIo([impl] { impl->closeSocket(); });
}

void RelayConnection::holdReading() {
  auto impl = impl_;
  // Takes effect before the reader's next read, not during one already in progress.
  impl->runOnIo([impl] { impl->held = true; });
}

void RelayConnection::resumeReading() {
  auto impl = impl_;
  impl->runOnIo([impl] {
    impl->held = false;
    // The cancel wakes the reader's gate wait, and the reader then sees held is false.
    impl->gate.cancel();
  });
}

bool RelayConnection::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

// --- RelayDouble -------------------------------------------------------------

RelayDouble::RelayDouble(RelayOptions options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    impl_->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Both PEM blocks are loaded from memory; asio throws if either fails to parse.
    impl_->tlsContext->use_certificate_chain(asio::buffer(options.tls->certPem));
    impl_->tlsContext->use_private_key(asio::buffer(options.tls->keyPem), ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port, which is read back into impl_->port.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->work.emplace(impl_->io.get_executor());
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // A raw pointer is enough here, because the destructor joins this thread before impl_ is
  // released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayDouble::~RelayDouble() {
  auto* impl = impl_.get();
  // Close everything, let every coroutine of the double see its failure
  // and end, then free the sockets on the io thread while it still runs.
  std::vector<std::shared_ptr<RelayConnection::Impl>> conns;
  {
    std::lock_guard lock(impl->mu);
    conns = impl->all;
  }
  auto post = [impl](auto f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(impl->io, [f, done] {
      f();
      done->set_value();
    });
    // Waits at most kIoBound; after that, teardown continues without waiting further.
    future.wait_for(kIoBound);
  };
  post([impl, conns] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& c : conns) c->closeSocket();
  });
  auto deadline = std::chrono::steady_clock::now() + kIoBound;
  // Sockets must not be freed while a coroutine could still touch them, so this waits until every
  // ActiveCount has been destroyed.
  while (impl->active > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  post([conns] {
    for (const auto& c : conns) {
      c->plain.reset();
      c->tls.reset();
    }
  });
  // Releasing the work guard and stopping the context ends io.run, so the join returns.
  impl->work.reset();
  impl->io.stop();
  impl->thread.join();
}

std::uint16_t RelayDouble::port() const { return impl_->port; }

std::string RelayDouble::url(std::string_view path) const {
  // With TLS the host is "localhost", otherwise the loopback address.
  return url(impl_->tlsContext ? "localhost" : "127.0.0.1", path);
}

std::string RelayDouble::url(std::string_view host, std::string_view path) const {
  return std::string(impl_->tlsContext ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(impl_->port) + std::string(path);
}

void RelayDouble::setUpgradeAnswer(UpgradeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = answer;
}

void RelayDouble::setEarlyBytes(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->earlyBytes = std::move(bytes);
}

std::shared_ptr<RelayConnection> RelayDouble::waitConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Connections come out in the order their upgrade finished; nullptr on timeout.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); })) return nullptr;
  auto conn = impl_->ready.front();
  impl_->ready.pop_front();
  return conn;
}

int RelayDouble::acceptedCount() const { return impl_->accepted; }

// Only new connections are refused; published connections keep running.
void RelayDouble::stopListening() {
  auto impl = impl_;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl->io, [impl, done] {
    error_code ignored;
    impl->acceptor.close(ignored);
    done->set_value();
  });
  future.wait_for(kIoBound);
}

}  // namespace burrow::test
