// Registration through the real relay: each REGISTER_ERROR code as the relay
// sends it, and what the real agent does with it: stop on the three
// authentication codes, try again with back-off on the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A relay with the tokens every refusal needs, and "taken" held by a live
// tunnel of another token.
class RegisterAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tokens = dir.file("tokens");
    any = AddToken(tokens, "ada").token;
    restricted = AddToken(tokens, "bob", {"--subdomain", "only-this"}).token;
    const NewToken toExpire = AddToken(tokens, "cy");
    ExpireToken(tokens, toExpire.id);
    expired = toExpire.token;
    const std::string holderToken = AddToken(tokens, "dee").token;
    relay = StartRelay(tokens);
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    holder = std::make_unique<AgentDouble>(relay->agentUrl(), Registration("taken", holderToken));
    auto ack = holder->NextMessage(10s);
    ASSERT_TRUE(ack && ack->find("REGISTER_ACK") != std::string::npos) << ack.value_or(holder->dialError());
  }

  struct Refusal {
    const char* code;
    std::string subdomain, token, domain;
  };
  std::vector<Refusal> authenticationRefusals() const {
    return {{"AUTH_REQUIRED", "a1", "", ""},
            {"INVALID_TOKEN", "a2", "blt_not-a-token-of-this-relay", ""},
            {"TOKEN_EXPIRED", "a3", expired, ""}};
  }
  std::vector<Refusal> otherRefusals() const {
    return {{"SUBDOMAIN_TAKEN", "taken", any, ""},
            {"INVALID_SUBDOMAIN", "-bad-", any, ""},
            {"SUBDOMAIN_NOT_ALLOWED", "elsewhere", restricted, ""},
            {"DOMAIN_NOT_ALLOWED", "b4", any, "shop.example.com"}};
  }

  std::string metrics() const {
    return Curl({"http://127.0.0.1:" + std::to_string(relay->adminPort()) + "/metrics"}).body;
  }

  ScratchDir dir;
  std::string any, restricted, expired;
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<AgentDouble> holder;
};

TEST_F(RegisterAnswers, EachRefusalCarriesItsCodeAndThenTheConnectionCloses) {
  auto all = authenticationRefusals();
  for (auto& refusal : otherRefusals()) all.push_back(refusal);
  for (const Refusal& r : all) {
    SCOPED_TRACE(r.code);
    AgentDouble agent(relay->agentUrl(), Registration(r.subdomain, r.token, r.domain));
    auto message = agent.NextMessage(10s);
    ASSERT_TRUE(message) << "no answer to REGISTER";
    tunnel::RegisterErrorMessage error;
    EXPECT_TRUE(tunnel::ReadRegisterError(*message, error)) << *message;
    EXPECT_NE(message->find("\"type\":\"REGISTER_ERROR\""), std::string::npos) << *message;
    EXPECT_EQ(error.Payload.Code, r.code) << *message;
    EXPECT_FALSE(error.Payload.Reason.empty());
    auto ended = agent.WaitEnded(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->closeCode, 1000) << ended->text;
  }
  const std::string counted = metrics();
  for (const Refusal& r : all) {
    EXPECT_EQ(MetricValue(counted, "burrowlink_relay_registrations_total{result=\"" + lower(r.code) + "\"}"), 1)
        << r.code;
  }
  // No token, good or bad, shows in the relay's log.
  for (const Refusal& r : all) {
    if (!r.token.empty()) {
      EXPECT_EQ(relay->process().Stdout().find(r.token), std::string::npos) << r.code;
    }
  }
  // The holder of "taken" kept it through all of this.
  EXPECT_FALSE(holder->WaitEnded(0ms));
  EXPECT_EQ(MetricValue(counted, "burrowlink_relay_tunnels_live"), 1);
}

TEST_F(RegisterAnswers, AuthenticationRefusalsStopTheRealAgent) {
  for (const Refusal& r : authenticationRefusals()) {
    SCOPED_TRACE(r.code);
    auto agent = StartAgent(relay->agentUrl(), r.token, r.subdomain, 1);
    auto status = agent->Wait(15s);
    ASSERT_TRUE(status) << "the agent did not stop:\n" << agent->Stdout();
    // The agent's own choice, whatever the code: its run ends without an
    // error, so the status is 0.
    EXPECT_EQ(*status, 0);
    const std::string out = agent->Stdout();
    EXPECT_NE(out.find("[Agent] ❌ Registration failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n[Agent] Authentication error — stopping.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Reconnecting"), std::string::npos) << out;
  }
}

// The agent waits out its own 10 s registration limit after each refusal
// before it backs off and tries again, so these take over 11 s.
class RegisterAnswersSlow : public RegisterAnswers {};

TEST_F(RegisterAnswersSlow, OtherRefusalsMakeTheRealAgentTryAgain) {
  std::vector<std::unique_ptr<ChildProcess>> agents;
  const auto refusals = otherRefusals();
  for (const Refusal& r : refusals) {
    std::vector<std::string> extra;
    if (!r.domain.empty()) extra = {"--domain", r.domain};
    agents.push_back(StartAgent(relay->agentUrl(), r.token, r.subdomain, 1, extra));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(refusals[i].code);
    ChildProcess& agent = *agents[i];
    ASSERT_TRUE(WaitForCount(agent, "[Agent] ❌ Registration failed: ", 2, 30s)) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_NE(out.find("[Agent] Reconnecting in 1s... (attempt 2)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Authentication error"), std::string::npos) << out;
  }
  for (auto& agent : agents) {
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
  EXPECT_GE(MetricValue(metrics(), "burrowlink_relay_registrations_total{result=\"subdomain_taken\"}"), 2);
}

}  // namespace
}  // namespace burrow::test
