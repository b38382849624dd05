/*
 * Drives the reconnect loop as a switch on the current state. Each resume call checks the event
 * against what that state waits for, moves state_, and returns one LoopAction. nextCycle is the
 * shared top of every cycle, reached from the first event, from a failed attempt and from a live
 * connection's end. It either finishes, dials at once (only when attempt_ has just become 1) or
 * backs off for Backoff(attempt_). gen_ holds the connection adopted by the last dial, so
 * acknowledgements and ends from older connections do not move the machine. Any event a state does
 * not expect ends the loop.
 */
#include "agent/reconnect_fsm.hpp"

#include <utility>

#include "agent/backoff.hpp"

namespace burrow::agent {

using Kind = LoopEvent::Kind;
using Op = LoopAction::Op;

ReconnectFsm::ReconnectFsm(std::string relayURL, std::int64_t localPort)
    : relayURL_(std::move(relayURL)), localPort_(localPort) {}

LoopAction ReconnectFsm::resume(const LoopEvent& event, bool cancelled,
                                std::chrono::steady_clock::time_point now) {
  switch (state_) {
    case State::checking:
      // Any event seen in checking, normally started, opens the first cycle; attempt_ becomes 1,
      // so it dials with no wait.
      return nextCycle({}, cancelled);

    case State::backingOff:
      if (event.kind == Kind::timerFired) return dial({});
      break;  // the cancellation: no line

    case State::dialing:
      if (event.kind == Kind::dialFailed)
        return attemptFailed(false, "dial failed: " + event.text, cancelled);
      if (event.kind == Kind::dialed) {
        // Later acknowledgements and end signals count only when they carry this number.
        gen_ = event.gen;
        state_ = State::registering;
        LoopAction a;
        a.say.push_back("[Agent] Connected ✅\n");
        a.op = Op::sendRegister;
        return a;
      }
      // The dialled connection could not be adopted.
      if (event.kind == Kind::cancelled) return attemptFailed(true, "cancelled", cancelled);
      break;

    case State::registering:
      if (event.kind == Kind::registerSent) {
        // The timer starts once the write has returned.
        ackDeadline_ = now + kRegistrationTimeout;
        state_ = State::awaitingAck;
        LoopAction a;
        a.op = Op::awaitAck;
        a.deadline = ackDeadline_;
        return a;
      }
      if (event.kind == Kind::registerFailed)
        return attemptFailed(true, "register failed: " + event.text, cancelled);
      break;

    case State::awaitingAck:
      if (event.kind == Kind::cancelled) return attemptFailed(true, "cancelled", cancelled);
      if (event.kind == Kind::timerFired)
        return attemptFailed(true, "registration timeout", cancelled);
      // An acknowledgement from an older connection falls through to the next branch.
      if (event.kind == Kind::acknowledged && event.gen == gen_) {
        const auto& p = event.ack;
        state_ = State::live;
        LoopAction a;
        a.say = {"\n🚀 Tunnel is live!\n",
                 "   Public URL : " + p.PublicURL + "\n",
                 "   Local port : " + std::to_string(localPort_) + "\n",
                 "   User       : " + p.Username + " (" + p.Plan + " plan)\n",
                 "   Expires    : " + p.ExpiresAt + "\n\n",
                 "Forwarding requests... (Ctrl+C to stop)\n"};
        a.op = Op::awaitEnd;
        return a;
      }
      if (event.kind == Kind::acknowledged) {
        // Another connection's acknowledgement: wait on, same deadline.
        LoopAction a;
        a.op = Op::awaitAck;
        a.deadline = ackDeadline_;
        return a;
      }
      break;

    case State::live:
      if (event.kind == Kind::disconnected) {
        // The end of another connection is not ours.
        LoopAction a;
        if (event.gen != gen_) {
          a.op = Op::awaitEnd;
          return a;
        }
        a.say.push_back("[Agent] Disconnected — reconnecting...\n");
        return nextCycle(std::move(a), cancelled);
      }
      break;  // the cancellation: no line

    case State::ended:
      break;
  }
  // The cancellation in a wait that ends without a line, and any event a
  // state does not expect: the loop ends.
  state_ = State::ended;
  // A default LoopAction is op finish, with no lines and no socket close.
  return {};
}

LoopAction ReconnectFsm::attemptFailed(bool closeSocket, const std::string& error,
                                       bool cancelled) {
  LoopAction a;
  // dialFailed passes false, as no socket was adopted; every later failure passes true.
  a.closeSocket = closeSocket;
  a.say.push_back("[Agent] Connection failed: " + error + "\n");
  return nextCycle(std::move(a), cancelled);
}

// The top of a cycle: the attempt count goes on across live connections.
LoopAction ReconnectFsm::nextCycle(LoopAction a, bool cancelled) {
  // Checked before attempt_ is increased, so a shutdown does not count as an attempt.
  if (cancelled) {
    state_ = State::ended;
    a.say.push_back("\n[Agent] Shutting down...\n");
    a.op = Op::finish;
    return a;
  }
  ++attempt_;
  // attempt_ is never reset, so after a live connection drops the next try is attempt 2 or more
  // and waits Backoff(attempt_) first.
  if (attempt_ == 1) return dial(std::move(a));
  state_ = State::backingOff;
  a.wait = Backoff(attempt_);
  a.say.push_back("[Agent] Reconnecting in " + DurationText(a.wait) + "... (attempt " +
                  std::to_string(attempt_) + ")\n");
  a.op = Op::backOff;
  return a;
}

LoopAction ReconnectFsm::dial(LoopAction a) {
  state_ = State::dialing;
  a.say.push_back("[Agent] Connecting to " + relayURL_ + "...\n");
  a.op = Op::dial;
  return a;
}

RegisterErrorOutcome OnRegisterError(const tunnel::RegisterErrorPayload& payload) {
  RegisterErrorOutcome out;
  out.say.push_back("[Agent] ❌ Registration failed: " + payload.Reason + "\n");
  const std::string& code = payload.Code;
  // Exact, case-sensitive comparison; any other code only prints the reason line.
  if (code == "AUTH_REQUIRED" || code == "INVALID_TOKEN" || code == "TOKEN_EXPIRED") {
    out.say.push_back("[Agent] Authentication error — stopping.\n");
    out.stop = true;
  }
  return out;
}

}  // namespace burrow::agent
