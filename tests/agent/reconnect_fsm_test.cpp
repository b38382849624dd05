// The reconnect loop's rules, driven event by event with a made-up clock.
#include "agent/reconnect_fsm.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace burrow::agent {
namespace {

using namespace std::chrono_literals;
using Kind = LoopEvent::Kind;
using Op = LoopAction::Op;
using Clock = std::chrono::steady_clock;

// Only acknowledged events get a filled ack, and its fields are what kLiveReport prints.
LoopEvent ev(Kind kind, Generation gen = 0, std::string text = {}) {
  LoopEvent e;
  e.kind = kind;
  e.gen = gen;
  e.text = std::move(text);
  if (kind == Kind::acknowledged) {
    e.ack.PublicURL = "https://myapp.example.dev";
    e.ack.Username = "ada";
    e.ack.Plan = "pro";
    e.ack.ExpiresAt = "2027-01-01T00:00:00Z";
  }
  return e;
}

// The machine with the loop's side: what it printed, the last action.
struct Loop {
  // The port 3000 given here reappears as the Local port line of kLiveReport.
  ReconnectFsm fsm{"ws://relay.test/tunnel", 3000};
  bool cancelled = false;
  // The clock starts at the epoch and only moves when a test advances it, so deadlines can be
  // compared exactly.
  Clock::time_point now{};
  std::string said;
  LoopAction last;

  // Each step passes the current cancelled flag and clock, keeps the action in last, and appends
  // every line the machine asks to print.
  LoopAction step(const LoopEvent& e) {
    last = fsm.resume(e, cancelled, now);
    for (const auto& line : last.say) said += line;
    return last;
  }
  // From any cycle top that dials at once: dialled, REGISTER written.
  void register_(Generation gen) {
    // Only the dialed event carries the connection's generation; registerSent is sent with the
    // default one.
    ASSERT_EQ(step(ev(Kind::dialed, gen)).op, Op::sendRegister);
    ASSERT_EQ(step(ev(Kind::registerSent)).op, Op::awaitAck);
  }
  void goLive(Generation gen) {
    register_(gen);
    ASSERT_EQ(step(ev(Kind::acknowledged, gen)).op, Op::awaitEnd);
  }
  // Returns everything printed so far and clears it, so each check sees only the lines since the
  // last take.
  std::string take() { return std::exchange(said, {}); }
};

const std::string kLiveReport =
    "\n🚀 Tunnel is live!\n"
    "   Public URL : https://myapp.example.dev\n"
    "   Local port : 3000\n"
    "   User       : ada (pro plan)\n"
    "   Expires    : 2027-01-01T00:00:00Z\n\n"
    "Forwarding requests... (Ctrl+C to stop)\n";

TEST(ReconnectFsm, GoesLiveAndCountsAttemptsOnAcrossLiveConnections) {
  Loop loop;
  EXPECT_EQ(loop.step(ev(Kind::started)).op, Op::dial);
  loop.goLive(1);
  EXPECT_EQ(loop.take(),
            "[Agent] Connecting to ws://relay.test/tunnel...\n"
            "[Agent] Connected ✅\n" + kLiveReport);

  // A dropped tunnel is attempt 2 after 1 s; its successor's drop attempt 3 after 2 s.
  for (auto [gen, wait] : {std::pair{Generation{1}, 1s}, std::pair{Generation{2}, 2s}}) {
    SCOPED_TRACE(gen);
    LoopAction a = loop.step(ev(Kind::disconnected, gen));
    EXPECT_EQ(a.op, Op::backOff);
    EXPECT_EQ(a.wait, wait);
    // A drop of a live tunnel does not ask the loop to close the socket.
    EXPECT_FALSE(a.closeSocket);
    EXPECT_EQ(loop.step(ev(Kind::timerFired)).op, Op::dial);
    // Each new connection gets the next generation, so the following drop must carry that
    // generation to be accepted.
    loop.goLive(gen + 1);
  }
  EXPECT_EQ(loop.take(),
            "[Agent] Disconnected — reconnecting...\n"
            "[Agent] Reconnecting in 1s... (attempt 2)\n"
            "[Agent] Connecting to ws://relay.test/tunnel...\n"
            "[Agent] Connected ✅\n" + kLiveReport +
            "[Agent] Disconnected — reconnecting...\n"
            "[Agent] Reconnecting in 2s... (attempt 3)\n"
            "[Agent] Connecting to ws://relay.test/tunnel...\n"
            "[Agent] Connected ✅\n" + kLiveReport);
}

TEST(ReconnectFsm, FailedDialsBackOffDoublingToAMinute) {
  Loop loop;
  loop.step(ev(Kind::started));
  loop.take();
  // The wait doubles from 1 s, 2, 4 up to 32, then stays at 60 s, which is printed as 1m0s.
  const std::pair<std::chrono::seconds, const char*> schedule[] = {
      {1s, "1s"}, {2s, "2s"}, {4s, "4s"}, {8s, "8s"}, {16s, "16s"}, {32s, "32s"},
      {60s, "1m0s"}, {60s, "1m0s"}};
  // Attempt 1 was the first dial after started, so the first back-off reports attempt 2.
  int attempt = 2;
  for (auto [wait, text] : schedule) {
    SCOPED_TRACE(attempt);
    // The machine prefixes the event text with "dial failed: " in its printed line.
    LoopAction a = loop.step(ev(Kind::dialFailed, 0, "connect: refused"));
    EXPECT_EQ(a.op, Op::backOff);
    EXPECT_EQ(a.wait, wait);
    EXPECT_FALSE(a.closeSocket);  // nothing was dialled
    EXPECT_EQ(loop.take(), "[Agent] Connection failed: dial failed: connect: refused\n"
                           "[Agent] Reconnecting in " + std::string(text) + "... (attempt " +
                               std::to_string(attempt) + ")\n");
    EXPECT_EQ(loop.step(ev(Kind::timerFired)).op, Op::dial);
    loop.take();
    ++attempt;
  }
}

TEST(ReconnectFsm, OnlyTheCurrentConnectionsAckAndEndCount) {
  Loop loop;
  loop.step(ev(Kind::started));
  // With the clock at 100 s the REGISTER deadline must come out as 110 s.
  loop.now = Clock::time_point{} + 100s;
  loop.register_(7);
  const auto deadline = loop.last.deadline;
  EXPECT_EQ(deadline, loop.now + 10s);  // counted from the REGISTER write
  loop.take();

  // A stale acknowledgement later on: still waiting, for the same deadline.
  loop.now += 4s;
  // A generation 6 ack at 104 s is ignored: the wait continues with the original 110 s deadline
  // rather than a new one.
  LoopAction a = loop.step(ev(Kind::acknowledged, 6));
  EXPECT_EQ(a.op, Op::awaitAck);
  EXPECT_EQ(a.deadline, deadline);
  EXPECT_EQ(loop.step(ev(Kind::acknowledged, 7)).op, Op::awaitEnd);
  loop.take();

  // A stale end signal is passed over without a line.
  EXPECT_EQ(loop.step(ev(Kind::disconnected, 6)).op, Op::awaitEnd);
  EXPECT_EQ(loop.take(), "");
  // Only the current generation's disconnect starts a back-off.
  EXPECT_EQ(loop.step(ev(Kind::disconnected, 7)).op, Op::backOff);
}

TEST(ReconnectFsm, AFailureAfterTheDialClosesTheSocketAndReportsWhy) {
  struct Case {
    const char* name;
    // The count says how far past the dial the attempt got before the failing event.
    int eventsAfterDialed;  // 0: while adopting, 1: writing REGISTER, 2: awaiting the ack
    LoopEvent event;
    bool cancelled;
    std::string said;
    Op op;
  };
  const Case cases[] = {
      {"adopting cancelled", 0, ev(Kind::cancelled), true,
       "[Agent] Connection failed: cancelled\n\n[Agent] Shutting down...\n", Op::finish},
      {"register write failed", 1, ev(Kind::registerFailed, 0, "websocket: close sent"), false,
       "[Agent] Connection failed: register failed: websocket: close sent\n"
       "[Agent] Reconnecting in 1s... (attempt 2)\n",
       Op::backOff},
      {"registration timeout", 2, ev(Kind::timerFired), false,
       "[Agent] Connection failed: registration timeout\n"
       "[Agent] Reconnecting in 1s... (attempt 2)\n",
       Op::backOff},
      {"cancelled awaiting the ack", 2, ev(Kind::cancelled), true,
       "[Agent] Connection failed: cancelled\n\n[Agent] Shutting down...\n", Op::finish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.step(ev(Kind::started));
    if (c.eventsAfterDialed >= 1) loop.step(ev(Kind::dialed, 1));
    if (c.eventsAfterDialed >= 2) loop.step(ev(Kind::registerSent));
    loop.take();
    // The flag is set just before the failing event so the machine sees it on that very step.
    loop.cancelled = c.cancelled;
    LoopAction a = loop.step(c.event);
    // Every failure after a successful dial asks for the socket to be closed, unlike a failed
    // dial.
    EXPECT_TRUE(a.closeSocket);
    EXPECT_EQ(loop.take(), c.said);
    EXPECT_EQ(a.op, c.op);
  }
}

TEST(ReconnectFsm, CancellationEndsTheLoopWithTheShutdownLineOnlyAtACycleTop) {
  {
    SCOPED_TRACE("before the first attempt");
    Loop loop;
    loop.cancelled = true;
    // Cancelled before the first dial: the machine finishes at once and prints a blank line before
    // the shutdown line.
    EXPECT_EQ(loop.step(ev(Kind::started)).op, Op::finish);
    EXPECT_EQ(loop.take(), "\n[Agent] Shutting down...\n");
  }
  {
    SCOPED_TRACE("backing off");
    Loop loop;
    loop.step(ev(Kind::started));
    loop.step(ev(Kind::dialFailed, 0, "x"));
    loop.take();
    loop.cancelled = true;
    // Cancelled while backing off: the loop finishes with no shutdown line.
    EXPECT_EQ(loop.step(ev(Kind::cancelled)).op, Op::finish);
    EXPECT_EQ(loop.take(), "");
  }
  {
    SCOPED_TRACE("live");
    Loop loop;
    loop.step(ev(Kind::started));
    loop.goLive(1);
    loop.take();
    loop.cancelled = true;
    EXPECT_EQ(loop.step(ev(Kind::cancelled)).op, Op::finish);
    EXPECT_EQ(loop.take(), "");
  }
  {
    // A stop during the dial does not cut it short: the attempt goes on to
    // its acknowledgement wait, which sees the cancellation.
    SCOPED_TRACE("during the dial");
    Loop loop;
    loop.step(ev(Kind::started));
    // The flag is set before register_, yet dialed and registerSent still lead to sendRegister and
    // awaitAck; only the cancelled event during the ack wait finishes.
    loop.cancelled = true;
    loop.register_(1);
    EXPECT_EQ(loop.step(ev(Kind::cancelled)).op, Op::finish);
  }
}

TEST(ReconnectFsm, OnlyAuthenticationCodesOfARegisterErrorStop) {
  struct Case {
    const char* code;
    bool stop;
  };
  // Codes are matched exactly: the lowercase spelling and an empty code do not stop.
  const Case cases[] = {{"AUTH_REQUIRED", true},  {"INVALID_TOKEN", true},
                        {"TOKEN_EXPIRED", true},  {"token_expired", false},
                        {"SUBDOMAIN_TAKEN", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The first field is the message printed in the failure line, the second the code that decides
    // stop.
    RegisterErrorOutcome out = OnRegisterError({"taken", c.code});
    EXPECT_EQ(out.stop, c.stop);
    // The failure line is printed for every code; the authentication line is added only when the
    // outcome stops.
    std::vector<std::string> said = {"[Agent] ❌ Registration failed: taken\n"};
    if (c.stop) said.push_back("[Agent] Authentication error — stopping.\n");
    EXPECT_EQ(out.say, said);
  }
}

}  // namespace
}  // namespace burrow::agent
