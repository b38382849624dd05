#pragma once
// The cluster every test starts from: nats-server, three relay nodes on one
// token file holding four tokens, haproxy in front of the nodes. Each test
// shares tunnels of its own through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster_support.hpp"

namespace burrow::test {

// One tunnel: an origin that answers with the tunnel's name, and the real
// agent sharing it.
struct SharedTunnel {
  std::string name;
  std::unique_ptr<OriginDouble> origin;
  std::shared_ptr<ChildProcess> agent;

  std::string answer(const std::string& path) const { return LabelledAnswer(name, path); }
};

class RelayCluster : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;

  void SetUp() override {
    using namespace std::chrono_literals;
    if (const std::string missing = MissingClusterTools(); !missing.empty()) {
      if (ClusterToolsRequired()) FAIL() << "not installed: " << missing << " (BURROW_REQUIRE_CLUSTER=1)";
      GTEST_SKIP() << "not installed: " << missing << " (scripts/setup.sh installs them)";
    }
    for (const char* user : {"ada", "bob", "cy", "dee"}) tokens.push_back(AddToken(tokensFile, user).token);
    ASSERT_TRUE(nats.Start()) << nats.output();
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(StartNode(tokensFile, nats.url(), "node" + std::to_string(i + 1)));
      ASSERT_TRUE(nodes.back()->ready())
          << nodes.back()->process().Stdout() << nodes.back()->process().Stderr();
    }
    for (auto& node : nodes) {
      ASSERT_TRUE(WaitUntil(
          [&] { return MetricValue(Metrics(*node), "burrowlink_relay_cluster_connected") == 1; }, 10s))
          << Metrics(*node);
    }
    std::vector<std::uint16_t> ports;
    for (auto& node : nodes) ports.push_back(node->port());
    haproxy = std::make_unique<Haproxy>(dir.path(), ports);
    ASSERT_TRUE(haproxy->ready()) << haproxy->output();
  }

  // On failure, the last of what each process wrote: the evidence of what
  // the relays did.
  void TearDown() override {
    if (!HasFailure()) return;
    auto tail = [](const std::string& text) {
      constexpr std::size_t kKeep = 4000;
      return text.size() > kKeep ? "..." + text.substr(text.size() - kKeep) : text;
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      std::cerr << "---- node" << i + 1 << " (port " << nodes[i]->port() << ") stdout:\n"
                << tail(nodes[i]->process().Stdout()) << "---- node" << i + 1 << " stderr:\n"
                << tail(nodes[i]->process().Stderr());
    }
    std::cerr << "---- nats-server:\n" << tail(nats.output());
    if (haproxy) std::cerr << "---- haproxy:\n" << tail(haproxy->output());
    for (auto& [name, agent] : agents) std::cerr << "---- agent " << name << ":\n" << tail(agent->Stdout());
  }

  SharedTunnel Share(const std::string& name, const std::string& token, const std::string& relayUrl) {
    SharedTunnel t;
    t.name = name;
    t.origin = LabelledOrigin(name);
    t.agent = StartAgent(relayUrl, token, name, t.origin->port());
    agents.emplace_back(name, t.agent);
    return t;
  }

  // The node listening on this public port, -1 when none.
  int NodeOfPort(std::uint16_t port) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i]->port() == port) return static_cast<int>(i);
    }
    return -1;
  }
  int Holder(const SharedTunnel& t) const { return NodeOfPort(AcknowledgingPort(*t.agent)); }

  static CurlResult Get(std::uint16_t port, const std::string& name, const std::string& path,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    return Curl({TunnelUrl(port, name, path)}, limit);
  }

  ScratchDir dir;
  const std::string tokensFile = dir.file("tokens");
  std::vector<std::string> tokens;  // ada, bob, cy, dee: any subdomain
  NatsServer nats{dir.file("js")};
  std::vector<std::unique_ptr<RelayProcess>> nodes;
  std::unique_ptr<Haproxy> haproxy;
  // Every agent Share started, kept for the failure report.
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> agents;
};

}  // namespace burrow::test
