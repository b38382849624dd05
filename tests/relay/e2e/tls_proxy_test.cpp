// The relay over TLS (wss:// for the agent, https:// for the visitor) with
// a certificate from a test CA, and the agent reaching the relay through
// tinyproxy.
//
// For the proxy, the relay's base domain is burrow.test, a name that only
// the proxy resolves to 127.0.0.1 (its private hosts file); the agent runs
// with a private hosts file of its own that sends the name to ::1, where
// nothing listens. So the agent reaches the relay only through the proxy,
// and no lookup leaves the machine. Without root, unshare or tinyproxy that
// case skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"
#include "proxy_test_util.hpp"
#include "test_ca.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;
using net::testing::RealProxy;

Reply hello(const ReceivedRequest&) {
  Reply reply;
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  return reply;
}

TEST(RelayOverTls, AgentOnWssAndVisitorOnHttps) {
  ScratchDir dir;
  TestCa ca;
  const CertAndKey server = ca.Issue({"localhost", "secure.localhost"}, {"127.0.0.1"});
  WriteFile(dir.file("cert.pem"), server.certPem);
  WriteFile(dir.file("key.pem"), server.keyPem);
  const std::string caFile = ca.WriteCaFile();
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = StartRelay(dir.file("tokens"),
                          {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  ASSERT_TRUE(relay->ready()) << relay->process().Stdout() << relay->process().Stderr();
  ASSERT_TRUE(relay->agentUrl().starts_with("wss://")) << relay->agentUrl();

  OriginDouble origin(hello);
  auto agent = StartAgent(relay->agentUrl(), token.token, "secure", origin.port(), {},
                          {{"SSL_CERT_FILE", caFile}});
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
  const std::string publicUrl = "https://secure.localhost:" + std::to_string(relay->port());
  EXPECT_NE(agent->Stdout().find("   Public URL : " + publicUrl + "\n"), std::string::npos) << agent->Stdout();

  const CurlResult got = Curl({"--cacert", caFile, publicUrl + "/"});
  EXPECT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, "hello");
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HeaderValues(requests[0].head, "x-forwarded-proto"), std::vector<std::string>{"https"});

  // Plain HTTP on the TLS listener gets nowhere near the tunnel.
  const CurlResult plain = Curl({"http://secure.localhost:" + std::to_string(relay->port()) + "/"}, 10s);
  EXPECT_NE(plain.status, 200);
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(RelayThroughProxy, AgentReachesTheRelayThroughTinyproxy) {
  const std::string base = "burrow.test";
  RealProxy proxy(RealProxy::Kind::tinyproxy, false, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + base + "\n",
                  BURROW_PROXY_SUPPORT_DIR);
  auto started = proxy.Start();
  if (started.skip) GTEST_SKIP() << started.why;
  ASSERT_TRUE(started.ok) << started.why;

  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  auto relay = std::make_unique<RelayProcess>(
      std::vector<std::string>{"--domain", base, "--tokens", dir.file("tokens")});
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  const std::string port = std::to_string(relay->port());

  // The agent's own view of the names: burrow.test is ::1, where no relay is.
  WriteFile(dir.file("hosts"), "127.0.0.1 localhost\n::1 localhost\n::1 " + base + "\n");
  WriteFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  OriginDouble origin(hello);
  const std::string relayUrl = "ws://" + base + ":" + port + "/tunnel";
  ChildProcess agent("/usr/bin/unshare",
                     {"-m", "/bin/sh", std::string(BURROW_PROXY_SUPPORT_DIR) + "/in_private_mounts.sh",
                      dir.path(), kAgentBinary, "share", "-p", std::to_string(origin.port()), "-s", "demo",
                      "-t", token.token, "-r", relayUrl},
                     {{"HTTP_PROXY", proxy.URL()}, {"http_proxy", proxy.URL()}, {"NO_PROXY", ""}, {"no_proxy", ""}});
  ASSERT_TRUE(agent.WaitForOutput(kAgentLive, 15s)) << agent.Stdout() << agent.Stderr() << proxy.Logs();
  EXPECT_NE(proxy.Logs().find(base + ":" + port), std::string::npos) << proxy.Logs();

  const CurlResult got = Curl({"--resolve", "demo." + base + ":" + port + ":127.0.0.1",
                               "http://demo." + base + ":" + port + "/"});
  EXPECT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, "hello");
}

}  // namespace
}  // namespace burrow::test
