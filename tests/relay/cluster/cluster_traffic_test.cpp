// Relay nodes acting as one: a tunnel answers on every node whichever node
// holds it, bodies cross between nodes byte-exact up to the size limit,
// two agents racing for one name on two nodes leave exactly one holder,
// the same token on another node takes the name over, a token revoked in
// the cluster ends its tunnel wherever it lives, and a node that cannot
// reach NATS does not start.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.hpp"
#include "common/base64.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 52'428'800;  // 50 MiB, the relay's limit both ways

std::optional<ReceivedRequest> receivedAt(const OriginDouble& origin, const std::string& target) {
  for (auto& request : origin.requests()) {
    const auto first = request.head.find(' ');
    if (request.head.substr(first + 1, request.head.find(' ', first + 1) - first - 1) == target) return request;
  }
  return std::nullopt;
}

TEST_F(RelayCluster, EveryTunnelAnswersOnEveryNodeAndBodiesCrossNodesWhole) {
  std::vector<SharedTunnel> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(Share(std::vector<std::string>{"alpha", "bravo", "charlie"}[i], tokens[i], haproxy->agentUrl()));
  }
  for (auto& t : tunnels) ASSERT_TRUE(t.agent->WaitForOutput(kAgentLive, 15s)) << t.agent->Stdout();

  // Each node, and haproxy three times so that each of its backends is
  // asked in turn.
  std::vector<std::uint16_t> ports;
  for (auto& node : nodes) ports.push_back(node->port());
  for (int i = 0; i < kNodes; ++i) ports.push_back(haproxy->port());
  // Requests sent straight to a node that does not hold the tunnel: each
  // of them must have gone out to the holder.
  std::vector<int> holders;
  for (auto& t : tunnels) {
    holders.push_back(Holder(t));
    ASSERT_GE(holders.back(), 0) << t.agent->Stdout();
  }
  std::vector<int> sentElsewhere(kNodes, 0);
  for (std::size_t k = 0; k < tunnels.size(); ++k) {
    for (int n = 0; n < kNodes; ++n) sentElsewhere[n] += n != holders[k] ? 1 : 0;
  }
  for (auto& t : tunnels) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string path = "/who?via=" + std::to_string(ports[i]) + "&n=" + std::to_string(i);
      SCOPED_TRACE(t.name + " " + path);
      const CurlResult got = Get(ports[i], t.name, path);
      EXPECT_EQ(got.status, 200) << Shown(got);
      if (got.status == 200) {
        EXPECT_EQ(got.body, t.answer(path));
      }
    }
  }

  for (int n = 0; n < kNodes; ++n) {
    EXPECT_GE(MetricValue(Metrics(*nodes[n]), "burrowlink_relay_cluster_routed_out_total"), sentElsewhere[n])
        << "node" << n + 1;
  }

  // 50 MiB of random bytes to a node that does not hold the tunnel: the
  // origin gets them whole and echoes them, so 50 MiB come back the same way.
  const SharedTunnel& t = tunnels[0];
  const int holder = holders[0];
  const RelayProcess& other = *nodes[(holder + 1) % kNodes];
  const std::string body = RandomBytes(kBodyLimit);
  const std::string file = dir.file("upload");
  WriteFile(file, body);
  const CurlResult echoed = Curl({TunnelUrl(other.port(), t.name, "/echo"), "--data-binary", "@" + file,
                                  "-H", "Content-Type: application/octet-stream"},
                                 180s);
  ASSERT_EQ(echoed.status, 200) << Shown(echoed);
  EXPECT_EQ(echoed.body.size(), kBodyLimit);
  EXPECT_EQ(Sha256Hex(echoed.body), Sha256Hex(body));
  const auto atOrigin = receivedAt(*t.origin, "/echo");
  ASSERT_TRUE(atOrigin);
  EXPECT_EQ(atOrigin->body.size(), kBodyLimit);
  EXPECT_EQ(Sha256Hex(atOrigin->body), Sha256Hex(body));

  // One byte more, declared and chunked: refused by the node that took
  // it, and nothing of it reaches the origin.
  WriteFile(file, body + "x");
  const CurlResult declared = Curl({TunnelUrl(other.port(), t.name, "/declared-over"), "--data-binary", "@" + file,
                                    "-H", "Content-Type: application/octet-stream"},
                                   180s);
  EXPECT_EQ(declared.status, 413) << Shown(declared);
  const std::string chunked = UploadChunked(
      other.port(),
      "POST /chunked-over HTTP/1.1\r\nHost: " + t.name + ".localhost:" + std::to_string(other.port()) +
          "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
      kBodyLimit + 1, 180s);
  EXPECT_EQ(StatusOf(chunked), 413) << chunked.substr(0, 300);
  EXPECT_FALSE(receivedAt(*t.origin, "/declared-over"));
  EXPECT_FALSE(receivedAt(*t.origin, "/chunked-over"));
}

// The real agents, started together on two nodes for the same fresh name
// each round: one is told its public URL, the other that registration
// failed (and it keeps trying, as for any refusal but a bad token); the
// name then answers with the winner's origin on every node.
TEST_F(RelayCluster, AgentsRacingForOneNameOnTwoNodesLeaveOneHolder) {
  constexpr int kRounds = 15;
  const std::vector<std::string> labels{"A", "B"};
  int wins[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race" + std::to_string(round);
    SCOPED_TRACE(name);
    auto originA = LabelledOrigin("A");
    auto originB = LabelledOrigin("B");
    // Which one starts first alternates.
    std::unique_ptr<ChildProcess> agents[2];
    const int first = round % 2;
    for (int k : {first, 1 - first}) {
      agents[k] = StartAgent(nodes[k]->agentUrl(), tokens[k], name, (k == 0 ? originA : originB)->port());
    }
    // 0: no outcome yet, 1: live, 2: refused; by the first of the two lines.
    auto outcome = [](const ChildProcess& agent) {
      const std::string out = agent.Stdout();
      const auto live = out.find(kAgentLive);
      const auto failed = out.find("[Agent] ❌ Registration failed: ");
      if (live == std::string::npos && failed == std::string::npos) return 0;
      return live < failed ? 1 : 2;
    };
    ASSERT_TRUE(WaitUntil([&] { return outcome(*agents[0]) != 0 && outcome(*agents[1]) != 0; }, 20s))
        << agents[0]->Stdout() << "\n----\n" << agents[1]->Stdout();
    const int a = outcome(*agents[0]);
    const int b = outcome(*agents[1]);
    ASSERT_TRUE((a == 1 && b == 2) || (a == 2 && b == 1))
        << "A: " << agents[0]->Stdout() << "\n----\nB: " << agents[1]->Stdout();
    const int winner = a == 1 ? 0 : 1;
    ++wins[winner];
    const ChildProcess& loser = *agents[1 - winner];
    EXPECT_EQ(loser.Stdout().find("Authentication error"), std::string::npos) << loser.Stdout();

    for (auto& node : nodes) {
      const CurlResult got = Get(node->port(), name, "/r");
      EXPECT_EQ(got.status, 200) << "node port " << node->port() << ": " << Shown(got) << "\nwinner's output:\n"
                                 << agents[winner]->Stdout();
      if (got.status == 200) {
        EXPECT_EQ(got.body, LabelledAnswer(labels[winner], "/r")) << "node port " << node->port();
      }
    }
    EXPECT_EQ(CountInOutput(loser, kAgentLive), 0u) << loser.Stdout();
  }
  std::cout << "rounds won by the agent on node1: " << wins[0] << ", on node2: " << wins[1] << "\n";
}

// The same race at the wire, closer together than two processes start: two
// connections dialled at one moment send REGISTER for the same name. One
// REGISTER_ACK, one REGISTER_ERROR SUBDOMAIN_TAKEN, and the winner gets the
// name's requests from the third node.
TEST_F(RelayCluster, RegistersRacingAtTheWireGetOneAcknowledgement) {
  constexpr int kRounds = 25;
  int wins[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "wire" + std::to_string(round);
    SCOPED_TRACE(name);
    std::unique_ptr<AgentDouble> agents[2];
    std::latch go(2);
    std::thread dialers[2];
    for (int k = 0; k < 2; ++k) {
      dialers[k] = std::thread([&, k] {
        go.arrive_and_wait();
        agents[k] = std::make_unique<AgentDouble>(nodes[k]->agentUrl(), Registration(name, tokens[k]));
      });
    }
    for (auto& d : dialers) d.join();
    std::optional<std::string> answers[2];
    for (int k = 0; k < 2; ++k) {
      answers[k] = agents[k]->NextMessage(15s);
      ASSERT_TRUE(answers[k]) << "no answer to REGISTER on node" << k + 1 << ": " << agents[k]->dialError();
    }
    auto acked = [](const std::string& m) { return m.find("\"type\":\"REGISTER_ACK\"") != std::string::npos; };
    ASSERT_NE(acked(*answers[0]), acked(*answers[1])) << *answers[0] << "\n" << *answers[1];
    const int winner = acked(*answers[0]) ? 0 : 1;
    ++wins[winner];
    tunnel::RegisterErrorMessage refusal;
    ASSERT_TRUE(tunnel::ReadRegisterError(*answers[1 - winner], refusal)) << *answers[1 - winner];
    EXPECT_EQ(refusal.Payload.Code, "SUBDOMAIN_TAKEN") << *answers[1 - winner];

    auto visitor = std::async(std::launch::async, [&] { return Get(nodes[2]->port(), name, "/w", 20s); });
    auto request = agents[winner]->NextRequest(15s);
    ASSERT_TRUE(request) << "the winner on node" << winner + 1 << " got no request";
    tunnel::HTTPResponsePayload answer;
    answer.RequestID = request->RequestID;
    answer.Status = 200;
    answer.Body = Base64Encode("node" + std::to_string(winner + 1));
    agents[winner]->Answer(answer);
    const CurlResult got = visitor.get();
    EXPECT_EQ(got.status, 200) << Shown(got);
    EXPECT_EQ(got.body, "node" + std::to_string(winner + 1));
  }
  std::cout << "rounds won on node1: " << wins[0] << ", on node2: " << wins[1] << "\n";
}

// The same token registering on another node takes the name over at once:
// the older tunnel is closed as replaced on its node, and requests on every
// node go to the newer one; the older agent comes back after its back-off
// and takes the name back the same way.
TEST_F(RelayCluster, SameTokenOnAnotherNodeTakesTheNameOver) {
  SharedTunnel t = Share("moving", tokens[0], nodes[0]->agentUrl());
  ASSERT_TRUE(t.agent->WaitForOutput(kAgentLive, 15s)) << t.agent->Stdout();

  // The older agent is held still, so that it cannot come back before
  // the newer tunnel has been asked.
  t.agent->Signal(SIGSTOP);
  auto newer = std::make_unique<AgentDouble>(nodes[1]->agentUrl(), Registration(t.name, tokens[0]));
  auto ack = newer->NextMessage(15s);
  ASSERT_TRUE(ack && ack->find("\"type\":\"REGISTER_ACK\"") != std::string::npos)
      << ack.value_or(newer->dialError());
  auto visitor = std::async(std::launch::async, [&] { return Get(nodes[2]->port(), t.name, "/taken-over", 20s); });
  auto request = newer->NextRequest(15s);
  if (request) {
    tunnel::HTTPResponsePayload answer;
    answer.RequestID = request->RequestID;
    answer.Status = 200;
    answer.Body = Base64Encode("newer");
    newer->Answer(answer);
  }
  const CurlResult got = visitor.get();
  t.agent->Signal(SIGCONT);
  ASSERT_TRUE(request) << "node2's tunnel got no request; the visitor got " << Shown(got);
  EXPECT_EQ(got.status, 200) << Shown(got);
  EXPECT_EQ(got.body, "newer");
  ASSERT_TRUE(t.agent->WaitForOutput("[Agent] Disconnected — reconnecting...\n", 10s)) << t.agent->Stdout();
  EXPECT_NE(t.agent->Stdout().find("[Agent] Read error: websocket: close 1008 (policy violation): replaced"),
            std::string::npos)
      << t.agent->Stdout();

  // The older agent takes it back; the double is closed as replaced.
  ASSERT_TRUE(WaitForCount(*t.agent, kAgentLive, 2, 20s)) << t.agent->Stdout();
  auto ended = newer->WaitEnded(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closeCode, 1008) << ended->text;
  for (auto& node : nodes) {
    CurlResult back;
    EXPECT_TRUE(WaitUntil(
        [&] {
          back = Get(node->port(), t.name, "/back");
          return back.status == 200 && back.body == t.answer("/back");
        },
        10s))
        << "node port " << node->port() << ": " << Shown(back);
  }
}

TEST_F(RelayCluster, TokenRevokedInTheClusterEndsItsTunnelOnTheNodeThatHoldsIt) {
  const NewToken made = AddClusterToken(nats.url(), "eve");
  ASSERT_FALSE(made.id.empty());
  const RunResult listed = RunProcess(kRelayBinary, {"token", "list", "--cluster", nats.url()}, 15s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(made.id), std::string::npos) << listed.out;

  // Not in the token file: node2 knows it from the cluster alone.
  SharedTunnel t = Share("revokee", made.token, nodes[1]->agentUrl());
  ASSERT_TRUE(t.agent->WaitForOutput(kAgentLive, 15s)) << t.agent->Stdout();
  for (auto& node : nodes) {
    const CurlResult got = Get(node->port(), t.name, "/before");
    EXPECT_EQ(got.status, 200) << "node port " << node->port() << ": " << Shown(got);
    if (got.status == 200) {
      EXPECT_EQ(got.body, t.answer("/before"));
    }
  }

  const RunResult revoked = RunProcess(kRelayBinary, {"token", "revoke", "--cluster", nats.url(), made.id}, 15s);
  ASSERT_EQ(revoked.status, 0) << revoked.out << revoked.err;

  // Closed, refused on its way back, and stopped.
  const auto status = t.agent->Wait(30s);
  ASSERT_TRUE(status) << "the agent still runs:\n" << t.agent->Stdout();
  const std::string out = t.agent->Stdout();
  EXPECT_NE(out.find("[Agent] Read error: websocket: close 1008 (policy violation): token revoked\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Agent] Authentication error — stopping.\n"), std::string::npos) << out;
  for (auto& node : nodes) {
    CurlResult got;
    EXPECT_TRUE(WaitUntil(
        [&] {
          got = Get(node->port(), t.name, "/after");
          return got.status == 404;
        },
        10s))
        << "node port " << node->port() << ": " << Shown(got);
  }
  const RunResult after = RunProcess(kRelayBinary, {"token", "list", "--cluster", nats.url()}, 15s);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out.find(made.id), std::string::npos) << after.out;
}

}  // namespace
}  // namespace burrow::test

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

// A node that cannot reach its NATS server does not start alone.
TEST(RelayClusterStart, NodeWithoutItsNatsServerExitsWithAReason) {
  if (const std::string missing = MissingClusterTools(); !missing.empty()) {
    if (ClusterToolsRequired()) FAIL() << "not installed: " << missing << " (BURROW_REQUIRE_CLUSTER=1)";
    GTEST_SKIP() << missing;
  }
  ScratchDir dir;
  AddToken(dir.file("tokens"), "ada");
  const std::string url = "nats://127.0.0.1:" + std::to_string(OriginDouble::UnusedPort());
  ChildProcess node(kRelayBinary, {"serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--domain",
                                   "localhost", "--tokens", dir.file("tokens"), "--cluster", url, "--node", "n1"});
  const auto status = node.Wait(30s);
  ASSERT_TRUE(status) << "still running after 30 s: " << node.Stdout();
  EXPECT_NE(*status, 0);
  EXPECT_NE(node.Stderr().find(url), std::string::npos) << node.Stderr();
}

}  // namespace
}  // namespace burrow::test
