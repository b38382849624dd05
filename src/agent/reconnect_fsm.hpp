#pragma once
// The decisions of the relay client's reconnect loop, apart from its I/O.
//
// Client::Start is a thin loop: it asks the machine what to do next
// (resume), performs that one operation (a back-off wait, a dial, the
// REGISTER write, a wait for the acknowledgement or for the connection's
// end) and hands the outcome back as the next event. Everything that is a
// rule lives here: when to back off and for how long, how many seconds the
// acknowledgement may take, which connection's acknowledgement or end
// counts, when a failed attempt closes its socket, when the loop ends, and
// every console line these steps print. Time comes in with each event, so
// the rules are tested with a made-up clock and no sockets.
//
// States, as the loop goes through them:
//   checking     top of a cycle: ended when cancelled, else the next attempt
//   backingOff   waiting before attempt 2 and later
//   dialing      the dial of this attempt runs
//   registering  dialled and adopted; REGISTER is being written
//   awaitingAck  REGISTER sent; up to 10 s for this connection's REGISTER_ACK
//   live         the tunnel is up; waiting for this connection's end
//   ended        Start returns with no error
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/messages.hpp"

namespace burrow::agent {

// Connections are numbered as they are adopted; acknowledgements and end
// signals carry the number of the connection that produced them.
using Generation = std::uint64_t;

inline constexpr std::chrono::seconds kRegistrationTimeout{10};

struct LoopEvent {
  enum class Kind {
    started,         // Start was called
    timerFired,      // the back-off or the acknowledgement timer ran out
    cancelled,       // a wait ended on the cancellation (or adopting the dial was cancelled)
    dialFailed,      // text: the dial's error
    dialed,          // gen: the new connection, now the current one
    registerSent,    // REGISTER written
    registerFailed,  // text: the write's error
    acknowledged,    // gen, ack: a REGISTER_ACK read on connection gen
    disconnected,    // gen: the reader of connection gen ended
  };
  Kind kind = Kind::started;
  std::string text;
  Generation gen = 0;
  tunnel::RegisterAckPayload ack;
};

struct LoopAction {
  enum class Op {
    finish,        // Start returns with no error
    backOff,       // wait `wait`, or the cancellation
    dial,          // dial the relay and adopt the connection
    sendRegister,  // start the connection's reader, write REGISTER
    awaitAck,      // wait until `deadline` for an acknowledgement, or the cancellation
    awaitEnd,      // wait for an end signal, or the cancellation
  };
  bool closeSocket = false;       // first: close the attempt's socket, no close frame
  std::vector<std::string> say;   // then: each a console write, in order
  Op op = Op::finish;             // then: this operation
  std::chrono::seconds wait{0};
  std::chrono::steady_clock::time_point deadline{};
};

class ReconnectFsm {
 public:
  ReconnectFsm(std::string relayURL, std::int64_t localPort);

  // The next action after `event`. `cancelled` is whether the client's
  // cancellation has been raised; it is looked at only at the top of a
  // cycle, as every wait reports the cancellation as an event of its own.
  // `now` is the time the event was seen.
  LoopAction resume(const LoopEvent& event, bool cancelled,
                    std::chrono::steady_clock::time_point now);

 private:
  enum class State { checking, backingOff, dialing, registering, awaitingAck, live, ended };

  LoopAction nextCycle(LoopAction action, bool cancelled);
  LoopAction attemptFailed(bool closeSocket, const std::string& error, bool cancelled);
  LoopAction dial(LoopAction action);

  std::string relayURL_;
  std::int64_t localPort_;
  State state_ = State::checking;
  long long attempt_ = 0;
  Generation gen_ = 0;  // the connection of the current attempt
  std::chrono::steady_clock::time_point ackDeadline_{};
};

// What a REGISTER_ERROR leads to: the reason line always; with an
// authentication code (exactly "AUTH_REQUIRED", "INVALID_TOKEN" or
// "TOKEN_EXPIRED", letter case counting) also the stopping line, and the
// client stops (cancellation raised, that connection's socket closed).
// Any other code changes nothing: a pending registration runs into its
// timeout.
struct RegisterErrorOutcome {
  std::vector<std::string> say;
  bool stop = false;
};
RegisterErrorOutcome OnRegisterError(const tunnel::RegisterErrorPayload& payload);

}  // namespace burrow::agent
