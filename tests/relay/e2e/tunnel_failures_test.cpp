// Requests whose tunnel does not answer well: an agent that stays silent
// (504), more requests than the tunnel takes at once (503), an answer the
// relay cannot use and an agent that dies with requests pending (502).
// Every visitor gets an answer, none hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

std::future<CurlResult> CurlLater(std::vector<std::string> args) {
  return std::async(std::launch::async, [args = std::move(args)] { return Curl(args, 20s); });
}

TEST(TunnelFailures, SilentAgentGets504AndRequestsPastTheCapGet503) {
  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = StartRelay(dir.file("tokens"), {"--answer-timeout", "2", "--max-in-flight", "2"});
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  AgentDouble silent(relay->agentUrl(), Registration("silent", token.token));
  auto ack = silent.NextMessage(10s);
  ASSERT_TRUE(ack && ack->find("REGISTER_ACK") != std::string::npos) << ack.value_or(silent.dialError());

  const std::string url = TunnelUrl(relay->port(), "silent", "/");
  auto first = CurlLater({url + "one"});
  auto second = CurlLater({url + "two"});
  // Both are with the agent now: the tunnel is at its cap.
  ASSERT_TRUE(silent.NextRequest(10s));
  ASSERT_TRUE(silent.NextRequest(10s));
  const CurlResult third = Curl({url + "three"}, 20s);
  EXPECT_EQ(third.status, 503) << third.err;
  EXPECT_NE(third.body.find("Too many requests are waiting for this tunnel"), std::string::npos) << third.body;

  for (auto* pending : {&first, &second}) {
    const CurlResult got = pending->get();
    EXPECT_EQ(got.status, 504) << got.err;
    EXPECT_NE(got.body.find("The tunnel did not answer within 2 s."), std::string::npos) << got.body;
  }
  // The refused request never went down the tunnel.
  EXPECT_FALSE(silent.NextRequest(200ms));
}

TEST(TunnelFailures, MalformedAnswerGets502) {
  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = StartRelay(dir.file("tokens"));
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  AgentDouble agent(relay->agentUrl(), Registration("odd", token.token));
  auto ack = agent.NextMessage(10s);
  ASSERT_TRUE(ack && ack->find("REGISTER_ACK") != std::string::npos) << ack.value_or(agent.dialError());

  struct Case {
    const char* name;
    std::int64_t status;
    std::optional<std::string> body;
    const char* page;
  };
  const Case cases[] = {
      {"status below 200", 99, std::nullopt, "The tunnel&#39;s answer was malformed."},
      {"status above 599", 600, std::nullopt, "The tunnel&#39;s answer was malformed."},
      {"body not Base64", 200, "not Base64!", "The tunnel&#39;s answer body was malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto visitor = CurlLater({TunnelUrl(relay->port(), "odd", "/")});
    auto request = agent.NextRequest(10s);
    ASSERT_TRUE(request);
    tunnel::HTTPResponsePayload answer;
    answer.RequestID = request->RequestID;
    answer.Status = c.status;
    answer.Body = c.body;
    agent.Answer(answer);
    const CurlResult got = visitor.get();
    EXPECT_EQ(got.status, 502) << got.err;
    EXPECT_NE(got.body.find(c.page), std::string::npos) << got.body;
  }
}

TEST(TunnelFailures, AgentKilledWithRequestsPendingAnswersThemAllWith502) {
  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = StartRelay(dir.file("tokens"));
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  // An origin that holds every request far past the visitors' own limit:
  // only the relay can answer them in time.
  OriginDouble origin([](const ReceivedRequest&) {
    Reply reply;
    reply.delay = 120s;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    return reply;
  });
  auto agent = StartAgent(relay->agentUrl(), token.token, "doomed", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();

  std::vector<std::future<CurlResult>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(CurlLater({TunnelUrl(relay->port(), "doomed", "/" + std::to_string(i))}));
  ASSERT_TRUE(WaitForCount(*agent, "[Proxy] → GET /", 3, 10s)) << agent->Stdout();
  ASSERT_TRUE(WaitUntil([&] { return origin.requests().size() == 3; }, 10s));

  agent->Signal(SIGKILL);
  for (auto& request : pending) {
    const CurlResult got = request.get();
    EXPECT_EQ(got.status, 502) << got.err;
    EXPECT_NE(got.body.find("The tunnel ended before it answered."), std::string::npos) << got.body;
  }
  // The name is free again.
  EXPECT_EQ(Curl({TunnelUrl(relay->port(), "doomed", "/after")}).status, 404);
}

}  // namespace
}  // namespace burrow::test
