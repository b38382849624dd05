#pragma once
// A scripted relay for tests: a WebSocket server on 127.0.0.1 that records
// what the agent sends and sends what the test tells it to.
//
// It runs its own io_context on its own thread, so the test (and the agent
// under test, on another thread) talk to it through a synchronous API. Every
// call that waits takes a timeout and gives up when it runs out: a fault in
// the agent fails the test instead of hanging it.
//
//   RelayDouble relay;                          // ws://127.0.0.1:<port>
//   ... agent dials relay.url() ...
//   auto conn = relay.waitConnection(5s);       // upgraded connection
//   conn->sendText(R"({"type":"PING"})");
//   auto reply = conn->nextText(5s);            // {"type":"PONG"}
//   auto frame = conn->nextFrame(ws::kClose, 5s);
//
// Frames from the agent are read with a frame reader of the double's own,
// not with the agent's decoder, so a fault in the agent's codec cannot hide
// itself by being read back by the same code.
//
// The double answers nothing by itself after the upgrade: no pong, no close
// answer. A connection handle must not outlive its RelayDouble.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_ca.hpp"

namespace burrow::test {

using namespace std::chrono_literals;

// One frame as the agent sent it; the payload unmasked.
struct WsFrame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  bool rsv = false;  // any of the three reserved bits
  std::uint32_t maskKey = 0;
  std::string payload;
};

// How the relay answers the upgrade request of the connections it accepts.
enum class UpgradeAnswer {
  accept,       // 101 with the right Sec-WebSocket-Accept
  status200,    // "200 OK" with a small body
  wrongAccept,  // 101 with the accept value of another key
  garbage,      // bytes that are no HTTP response
  silent,       // no answer at all (the connection stays open)
};

struct RelayOptions {
  // Serve wss with this certificate (see TestCa) instead of plain ws.
  std::optional<CertAndKey> tls;
};

class RelayConnection {
 public:
  struct Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl);
  ~RelayConnection();

  // The agent's upgrade request head, as received (request line, headers,
  // and the blank line).
  std::string request() const;

  // The next frame the agent sent, in order; nullopt on timeout or when the
  // connection ended with no frame left.
  std::optional<WsFrame> nextFrame(std::chrono::milliseconds timeout = 5s);
  // The next frame with this opcode; frames before it are dropped.
  std::optional<WsFrame> nextFrame(int opcode, std::chrono::milliseconds timeout);
  // The next whole data message (text or binary, its fragments joined).
  // Kept apart from nextFrame: each sees every frame.
  std::optional<std::string> nextText(std::chrono::milliseconds timeout = 5s);

  // Each send returns once the bytes were written (false on failure or
  // after 5 seconds). Frames are unmasked, as a server sends them.
  bool sendText(std::string_view text);
  bool sendBinary(std::string_view data);
  bool sendPing(std::string_view data);
  bool sendClose(int code, std::string_view reason);
  bool sendCloseNoStatus();
  bool sendRaw(std::string bytes);

  // Stops reading from the agent until resumeReading(): the agent's writes
  // then back up once the TCP buffers are full. Frames already read stay
  // available.
  void holdReading();
  void resumeReading();

  // Closes the TCP connection at once, with no close frame (and no TLS
  // close_notify).
  void dropTcp();
  // True once the agent closed the connection (or it broke), within timeout.
  bool waitClosed(std::chrono::milliseconds timeout = 5s);

  // A server frame: byte0 holds FIN, RSV and opcode as given; the payload
  // is masked with maskKey when one is given (which breaks the rules).
  static std::string Frame(std::uint8_t byte0, std::string_view payload,
                           std::optional<std::uint32_t> maskKey = std::nullopt);
  static std::string Frame(int opcode, bool fin, std::string_view payload);

 private:
  std::shared_ptr<Impl> impl_;
};

class RelayDouble {
 public:
  explicit RelayDouble(RelayOptions options = {});
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" with TLS.
  std::string url(std::string_view path = "/tunnel") const;
  // The same with another host name, e.g. "127.0.0.1" for wss.
  std::string url(std::string_view host, std::string_view path) const;

  // Applies to connections accepted from now on.
  void setUpgradeAnswer(UpgradeAnswer answer);
  // Bytes written together with the 101 answer, in the same write (frames
  // that arrive in the same packet as the head).
  void setEarlyBytes(std::string bytes);

  // The next connection whose upgrade request was read and answered;
  // nullptr on timeout.
  std::shared_ptr<RelayConnection> waitConnection(std::chrono::milliseconds timeout = 5s);

  // TCP connections accepted so far (whether or not they got further).
  int acceptedCount() const;

  // Closes the listening socket: later dials are refused.
  void stopListening();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace burrow::test
