// The cluster when a part of it dies: a node killed outright (its agents
// come back through haproxy on the others and take their names over), and
// nats-server killed and started again (each node keeps serving its own
// tunnels, refuses what it would have to route, and routes again once the
// server is back).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

TEST_F(RelayCluster, KilledNodesAgentsComeBackOnTheOthersAndNoAnswerGoesAstray) {
  std::vector<SharedTunnel> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(Share(std::vector<std::string>{"alpha", "bravo", "charlie"}[i], tokens[i], haproxy->agentUrl()));
  }
  for (auto& t : tunnels) ASSERT_TRUE(t.agent->WaitForOutput(kAgentLive, 15s)) << t.agent->Stdout();
  std::vector<int> holders;
  for (auto& t : tunnels) {
    holders.push_back(Holder(t));
    ASSERT_GE(holders.back(), 0) << t.agent->Stdout();
  }
  const int victim = holders[0];
  std::vector<std::uint16_t> ports{haproxy->port()};
  for (auto& node : nodes) ports.push_back(node->port());

  // A visitor asking every tunnel at every port all along, each request
  // with a limit.
  struct Seen {
    std::size_t tunnel;
    std::uint16_t port;
    CurlResult result;
  };
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<Seen> seen;
  std::thread visitor([&] {
    for (std::size_t n = 0; !stop; ++n) {
      const std::size_t i = n % tunnels.size();
      const std::uint16_t port = ports[(n / tunnels.size()) % ports.size()];
      CurlResult got = Get(port, tunnels[i].name, "/v", 10s);
      std::lock_guard g(m);
      seen.push_back({i, port, std::move(got)});
    }
  });
  auto seenCount = [&] {
    std::lock_guard g(m);
    return seen.size();
  };
  const bool visiting = WaitUntil([&] { return seenCount() >= 2 * tunnels.size() * ports.size(); }, 30s);

  const std::size_t seenAtKill = seenCount();
  nodes[victim]->process().Signal(SIGKILL);
  const auto killed = nodes[victim]->process().Wait(10s);

  // The agents of the killed node reconnect after 1 s, then 2, 4 and 8 s
  // when an attempt fails; haproxy sends them to the others.
  std::vector<bool> back(tunnels.size(), true);
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (holders[i] == victim) back[i] = WaitForCount(*tunnels[i].agent, kAgentLive, 2, 40s);
  }
  // Then every tunnel answers at haproxy (twice: both backends left) and
  // on each node still up.
  std::vector<std::uint16_t> alive{haproxy->port(), haproxy->port()};
  for (int k = 0; k < kNodes; ++k) {
    if (k != victim) alive.push_back(nodes[k]->port());
  }
  std::vector<std::string> unanswered;
  for (auto& t : tunnels) {
    for (std::uint16_t port : alive) {
      CurlResult got;
      const bool ok = WaitUntil(
          [&] {
            got = Get(port, t.name, "/after", 10s);
            return got.status == 200 && got.body == t.answer("/after");
          },
          30s);
      if (!ok) {
        unanswered.push_back(t.name + " at port " + std::to_string(port) + ": " + Shown(got));
      }
    }
  }
  // The visitor goes on over every tunnel and port twice more after the
  // move.
  const bool visitedAfter =
      WaitUntil([&] { return seenCount() >= seenAtKill + 2 * tunnels.size() * ports.size(); }, 60s);
  stop = true;
  visitor.join();

  ASSERT_TRUE(visiting) << "the visitor made " << seenAtKill << " requests before the kill";
  EXPECT_TRUE(visitedAfter) << "the visitor made " << seenCount() - seenAtKill << " requests after the kill";
  EXPECT_EQ(killed, 128 + SIGKILL);
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    SCOPED_TRACE(tunnels[i].name);
    const std::string out = tunnels[i].agent->Stdout();
    if (holders[i] == victim) {
      ASSERT_TRUE(back[i]) << out;
      const int now = Holder(tunnels[i]);
      EXPECT_TRUE(now >= 0 && now != victim) << out;
    } else {
      // Tunnels on the other nodes did not notice.
      EXPECT_EQ(CountInOutput(*tunnels[i].agent, kAgentLive), 1u) << out;
    }
  }
  EXPECT_TRUE(unanswered.empty()) << [&] {
    std::string all;
    for (auto& u : unanswered) all += u + "\n";
    return all;
  }();

  // No request was ever answered by another tunnel's origin; the failures
  // around the kill are statuses, not someone else's page.
  std::lock_guard g(m);
  std::size_t ok = 0;
  for (const Seen& s : seen) {
    const std::string& name = tunnels[s.tunnel].name;
    if (s.result.status == 200) {
      ++ok;
      EXPECT_EQ(s.result.body, tunnels[s.tunnel].answer("/v")) << name << " at port " << s.port;
    }
    for (std::size_t j = 0; j < tunnels.size(); ++j) {
      if (j == s.tunnel) continue;
      EXPECT_EQ(s.result.body.find(tunnels[j].answer("/v")), std::string::npos)
          << name << " at port " << s.port << " answered by " << tunnels[j].name;
    }
  }
  std::cout << "killed node" << victim + 1 << ", which held "
            << std::count(holders.begin(), holders.end(), victim) << " of " << tunnels.size()
            << " tunnels; visitor requests: " << seen.size() << ", answered 200: " << ok << "\n";
}

TEST_F(RelayCluster, WithoutNatsNodesServeTheirOwnTunnelsRefuseRoutingAndRecover) {
  // The agent on node1 directly, so node2 and node3 must route.
  SharedTunnel t = Share("steady", tokens[0], nodes[0]->agentUrl());
  ASSERT_TRUE(t.agent->WaitForOutput(kAgentLive, 15s)) << t.agent->Stdout();
  const std::uint16_t holderPort = nodes[0]->port();
  const std::uint16_t routedPort = nodes[1]->port();
  {
    const CurlResult got = Get(routedPort, t.name, "/before");
    ASSERT_EQ(got.status, 200) << Shown(got);
    ASSERT_EQ(got.body, t.answer("/before"));
  }

  nats.Kill();

  for (int i = 0; i < 5; ++i) {
    const std::string path = "/local" + std::to_string(i);
    const CurlResult got = Get(holderPort, t.name, path);
    EXPECT_EQ(got.status, 200) << Shown(got);
    if (got.status == 200) {
      EXPECT_EQ(got.body, t.answer(path));
    }
    std::this_thread::sleep_for(200ms);
  }
  // A generous limit: the status is what counts, and a hang shows as curl's
  // exit status 28 with no status at all.
  for (int k = 1; k < kNodes; ++k) {
    const CurlResult got = Get(nodes[k]->port(), t.name, "/routed-down", 90s);
    EXPECT_TRUE(got.status == 502 || got.status == 503)
        << "node" << k + 1 << ": " << Shown(got);
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return MetricValue(Metrics(*nodes[1]), "burrowlink_relay_cluster_connected") == 0; }, 10s))
      << Metrics(*nodes[1]);

  ASSERT_TRUE(nats.Start()) << nats.output();
  for (int k = 1; k < kNodes; ++k) {
    CurlResult got;
    EXPECT_TRUE(WaitUntil(
        [&] {
          got = Get(nodes[k]->port(), t.name, "/routed-again", 10s);
          return got.status == 200 && got.body == t.answer("/routed-again");
        },
        30s))
        << "node" << k + 1 << ": " << Shown(got);
  }
  for (auto& node : nodes) {
    EXPECT_TRUE(WaitUntil(
        [&] { return MetricValue(Metrics(*node), "burrowlink_relay_cluster_connected") == 1; }, 30s))
        << Metrics(*node);
  }
  const CurlResult local = Get(holderPort, t.name, "/local-after");
  EXPECT_EQ(local.status, 200) << Shown(local);
  // The tunnel lived through it all.
  EXPECT_EQ(CountInOutput(*t.agent, kAgentLive), 1u) << t.agent->Stdout();
}

}  // namespace
}  // namespace burrow::test
