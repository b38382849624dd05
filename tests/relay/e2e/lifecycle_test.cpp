// A tunnel's life around the real agent: replaced by a newer connection of
// the same token, closed when its token is revoked, carried over a restart
// of the relay, and ended cleanly when the relay shuts down.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <cstdio>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

Reply hello(const ReceivedRequest&) {
  Reply reply;
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  return reply;
}

class TunnelLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { token = AddToken(tokens, "ada"); }

  ScratchDir dir;
  const std::string tokens = dir.file("tokens");
  NewToken token;
  OriginDouble origin{hello};
};

TEST_F(TunnelLifecycle, SameTokenReplacesTheOlderTunnelWhichComesBack) {
  auto relay = StartRelay(tokens);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  auto agent = StartAgent(relay->agentUrl(), token.token, "shared", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();

  AgentDouble newer(relay->agentUrl(), Registration("shared", token.token));
  auto ack = newer.NextMessage(10s);
  ASSERT_TRUE(ack && ack->find("REGISTER_ACK") != std::string::npos) << ack.value_or(newer.dialError());
  ASSERT_TRUE(agent->WaitForOutput("[Agent] Disconnected — reconnecting...\n", 10s)) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find("[Agent] Read error: websocket: close 1008 (policy violation): replaced by a "
                                 "newer connection with the same token\n"),
            std::string::npos)
      << agent->Stdout();

  // The older agent reconnects after its back-off and takes the name back
  // the same way.
  ASSERT_TRUE(WaitForCount(*agent, kAgentLive, 2, 15s)) << agent->Stdout();
  auto ended = newer.WaitEnded(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closeCode, 1008) << ended->text;
  const CurlResult got = Curl({TunnelUrl(relay->port(), "shared", "/")});
  EXPECT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, "hello");
}

TEST_F(TunnelLifecycle, RevokingTheTokenClosesItsTunnel) {
  auto relay = StartRelay(tokens);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  auto agent = StartAgent(relay->agentUrl(), token.token, "doomed", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
  ASSERT_EQ(Curl({TunnelUrl(relay->port(), "doomed", "/")}).status, 200);

  // No signal: the relay sees the file change by itself.
  const RunResult revoke = RunProcess(kRelayBinary, {"token", "revoke", "--tokens", tokens, token.id}, 10s);
  ASSERT_EQ(revoke.status, 0) << revoke.err;

  // The agent is told, comes back, is refused and stops.
  auto status = agent->Wait(20s);
  ASSERT_TRUE(status) << agent->Stdout();
  const std::string out = agent->Stdout();
  EXPECT_NE(out.find("[Agent] Read error: websocket: close 1008 (policy violation): token revoked\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Agent] ❌ Registration failed: the token is not valid\n"
                     "[Agent] Authentication error — stopping.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Curl({TunnelUrl(relay->port(), "doomed", "/")}).status, 404);
}

TEST_F(TunnelLifecycle, RelayRestartedUnderTrafficGetsTheAgentBackOnSchedule) {
  auto relay = StartRelay(tokens);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  const std::uint16_t port = relay->port();
  auto agent = StartAgent(relay->agentUrl(), token.token, "steady", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();

  // A visitor that keeps asking all through the restart; each request has
  // a limit, so one that hangs shows as a curl timeout (exit status 28).
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<CurlResult> results;
  std::thread visitor([&] {
    while (!stop) {
      CurlResult got = Curl({TunnelUrl(port, "steady", "/")}, 10s);
      std::lock_guard g(m);
      results.push_back(std::move(got));
    }
  });
  // Whether a request made from results[from] on was answered with 200.
  auto servedFrom = [&](std::size_t from) {
    std::lock_guard g(m);
    for (std::size_t i = from; i < results.size(); ++i) {
      if (results[i].status == 200) return true;
    }
    return false;
  };
  auto count = [&] {
    std::lock_guard g(m);
    return results.size();
  };
  const bool servedBefore = WaitUntil([&] { return servedFrom(0); }, 10s);

  relay->process().Signal(SIGTERM);
  const auto stopped = relay->process().Wait(40s);
  relay = StartRelay(tokens, {"--listen", "127.0.0.1:" + std::to_string(port)});
  const bool restarted = relay->ready();
  const bool back = WaitForCount(*agent, kAgentLive, 2, 20s);
  const std::size_t sinceBack = count();
  const bool servedAfter = WaitUntil([&] { return servedFrom(sinceBack); }, 10s);
  stop = true;
  visitor.join();

  EXPECT_TRUE(servedBefore);
  EXPECT_EQ(stopped, 0);
  ASSERT_TRUE(restarted) << relay->process().Stderr();
  ASSERT_TRUE(back) << agent->Stdout();
  EXPECT_TRUE(servedAfter);
  for (const auto& r : results) EXPECT_NE(r.exit, 28) << "a request hung: " << r.err;

  // Every wait the agent announced after losing the relay follows its
  // schedule: 1 s before attempt 2, doubling from there.
  const std::string out = agent->Stdout();
  const auto lost = out.find("[Agent] Disconnected — reconnecting...\n");
  ASSERT_NE(lost, std::string::npos) << out;
  const std::string afterLoss = out.substr(lost);
  // Lines "[Agent] Reconnecting in <n>s... (attempt <k>)".
  constexpr std::string_view kWait = "Reconnecting in ";
  int waits = 0;
  for (auto at = afterLoss.find(kWait); at != std::string::npos; at = afterLoss.find(kWait, at + 1), ++waits) {
    int seconds = 0;
    int attempt = 0;
    ASSERT_EQ(std::sscanf(afterLoss.c_str() + at + kWait.size(), "%ds... (attempt %d)", &seconds, &attempt), 2)
        << afterLoss;
    EXPECT_EQ(seconds, 1 << (attempt - 2)) << afterLoss;
  }
  EXPECT_GE(waits, 1) << afterLoss;
}

TEST(RelayShutdown, SigtermLetsTheRequestInFlightFinishThenSaysGoingAway) {
  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = StartRelay(dir.file("tokens"));
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  AgentDouble agent(relay->agentUrl(), Registration("busy", token.token));
  auto ack = agent.NextMessage(10s);
  ASSERT_TRUE(ack && ack->find("REGISTER_ACK") != std::string::npos) << ack.value_or(agent.dialError());

  auto visitor = std::async(std::launch::async,
                            [&] { return Curl({TunnelUrl(relay->port(), "busy", "/slow")}, 20s); });
  auto request = agent.NextRequest(10s);
  ASSERT_TRUE(request);

  relay->process().Signal(SIGTERM);
  ASSERT_TRUE(relay->process().WaitForOutput("shutting down", 10s)) << relay->process().Stdout();
  // Only now does the answer come; the relay has waited for it.
  tunnel::HTTPResponsePayload answer;
  answer.RequestID = request->RequestID;
  answer.Status = 200;
  answer.Body = "ZmluaXNoZWQ=";  // "finished"
  agent.Answer(answer);

  const CurlResult got = visitor.get();
  EXPECT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, "finished");
  auto ended = agent.WaitEnded(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closeCode, 1001) << ended->text;
  EXPECT_NE(ended->text.find("going away"), std::string::npos) << ended->text;
  EXPECT_EQ(relay->process().Wait(10s), 0);
  EXPECT_TRUE(relay->process().Stdout().ends_with("stopped\n")) << relay->process().Stdout();
}

}  // namespace
}  // namespace burrow::test
