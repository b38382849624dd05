#pragma once
// One agent's connection, from the WebSocket upgrade to its end.
//
// A tunnel has one reader (the agent's frames and messages), one writer
// (everything the relay sends, in order) and one keep-alive task, all
// coroutines on the relay's io_context. Public requests reach it through
// Exchange(): each gets an entry in the pending map, keyed by its request
// id, and waits on its own timer until the reader hands it the answer, the
// deadline passes or the tunnel ends; nothing waits forever.
//
// The writer drains a queue that public requests fill; PING messages and
// close frames jump it. The queue is bounded in bytes, so an agent that
// stops reading cannot make the relay hold unbounded request bodies.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/byte_stream.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/ws_frame.hpp"

namespace burrow::relay {

// Limits of one tunnel.
struct TunnelLimits {
  std::chrono::seconds registerWithin{10};
  std::chrono::seconds pingInterval{20};
  std::chrono::seconds answerWithin{30};
  std::chrono::seconds writeStall{30};  // a write that makes no progress this long ends the tunnel
  std::uint64_t maxMessage = 72ull << 20;  // 4/3 of the 50 MiB body cap, plus the JSON around it
  std::uint64_t maxQueued = 128ull << 20;  // bytes waiting for the writer
  std::size_t maxInFlight = 256;
};

// What a public request gets back from the tunnel.
struct ExchangeResult {
  enum class Kind { answered, busy, ended, timedOut };
  Kind kind = Kind::ended;
  tunnel::HTTPResponsePayload response;  // when answered
  // The body's bytes, when they arrived decoded (from another node); the
  // response then has no Base64 body.
  std::optional<std::string> rawBody;
};

// What the agent registered, once it was accepted.
struct TunnelIdentity {
  std::string subdomain;
  std::string domain;
  std::string tokenDigest;
  std::string user;
  std::string plan;
};

class Tunnel {
 public:
  // Decides a REGISTER: returns the REGISTER_ACK or REGISTER_ERROR text to
  // send, and whether the tunnel is live. Called once, on the io_context;
  // the tunnel reads nothing more until it is decided. With no reply the
  // tunnel closes with 1013 (try again later): the decision could not be
  // made now, as when a cluster's store is out of reach.
  struct RegisterOutcome {
    bool accepted = false;
    std::string reply;
    TunnelIdentity identity;
  };
  using OnRegister =
      std::function<boost::asio::awaitable<RegisterOutcome>(Tunnel&, const tunnel::RegisterPayload&)>;
  // Called once when the tunnel ends (whether or not it registered).
  using OnEnd = std::function<void(Tunnel&)>;

  Tunnel(boost::asio::any_io_executor executor, std::uint64_t id,
         std::unique_ptr<net::ByteStream> stream, std::string peer, TunnelLimits limits);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Runs the tunnel until it ends. early: bytes that arrived after the
  // upgrade request, read before the tunnel began.
  boost::asio::awaitable<void> Run(std::string early, OnRegister onRegister, OnEnd onEnd);

  // Sends one HTTP_REQUEST and waits for its answer. The body is the Base64
  // text, sent in place.
  boost::asio::awaitable<ExchangeResult> Exchange(tunnel::HTTPRequestMessage request);

  // Ends the tunnel with a close frame (code, reason); pending requests are
  // answered at once. Safe to call more than once.
  void Close(std::uint16_t code, std::string reason);

  std::uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }
  const TunnelIdentity& identity() const { return identity_; }
  bool live() const { return live_ && !ended_; }
  std::size_t inFlight() const { return pending_.size(); }

 private:
  struct Pending;
  struct Outgoing {
    std::vector<std::string> parts;  // written in order, gathered
    std::uint64_t size = 0;
  };

  boost::asio::awaitable<void> reader(OnRegister& onRegister);
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> keepAlive();
  // A REGISTER's payload, for the reader to decide; every other message is
  // handled here.
  std::optional<tunnel::RegisterPayload> handleMessage(std::string& message);
  void registered(RegisterOutcome outcome);
  void deliver(tunnel::HTTPResponseMessage&& message);
  void enqueue(Outgoing item, bool urgent);
  // The close frame goes first (urgent) or after what is queued.
  void closeWith(std::uint16_t code, const std::string& reason, bool urgent);
  void failPending();
  void end();

  boost::asio::any_io_executor executor_;
  std::uint64_t id_;
  std::unique_ptr<net::ByteStream> stream_;
  std::string peer_;
  TunnelLimits limits_;
  ws::FrameDecoder decoder_;
  TunnelIdentity identity_;

  bool registered_ = false;  // a REGISTER was read (accepted or not)
  bool live_ = false;
  bool ended_ = false;
  bool closing_ = false;  // the close frame is queued: nothing more is sent
  std::chrono::steady_clock::time_point lastHeard_;

  std::deque<Outgoing> queue_;
  std::uint64_t queued_ = 0;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  boost::asio::steady_timer wake_;  // the writer's condition variable
  boost::asio::steady_timer tick_;  // the keep-alive task's timer

  std::unordered_map<std::string, Pending*> pending_;
};

}  // namespace burrow::relay
