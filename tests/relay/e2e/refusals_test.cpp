// What the relay answers itself, before anything goes down a tunnel: an
// unknown host, heads it must refuse (request smuggling, upgrades, sizes),
// bodies past the limit. A live tunnel stands behind every case, and its
// origin must see none of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

class RelayRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    const NewToken token = AddToken(dir.file("tokens"), "ada");
    relay = StartRelay(dir.file("tokens"));
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    agent = StartAgent(relay->agentUrl(), token.token, "demo", origin.port());
    ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
  }

  // The tunnel still works, and this request is the only one its origin has
  // seen.
  void expectOnlyTheCheckReachedTheOrigin() {
    EXPECT_EQ(Curl({TunnelUrl(relay->port(), "demo", "/check")}).status, 200);
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("GET /check HTTP/1.1\r\n")) << requests[0].head;
  }

  std::string host() const { return "Host: demo.localhost:" + std::to_string(relay->port()) + "\r\n"; }

  ScratchDir dir;
  OriginDouble origin{[](const ReceivedRequest&) {
    Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return reply;
  }};
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<ChildProcess> agent;
};

TEST_F(RelayRefusals, UnknownHostGetsAPageNamingIt) {
  struct Case {
    std::string host;
    std::string page;  // what the page says
  };
  const Case cases[] = {
      {"Nobody.LOCALHOST.:" + std::to_string(relay->port()), "No tunnel is live for nobody.localhost."},
      {"other.example.org", "No tunnel is live for other.example.org."},
      // Not a host name: nothing of it is written into the page.
      {"<script>alert(1)</script>.localhost", "This is a tunnel relay; agents connect at /tunnel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string raw =
        RawExchange(relay->port(), "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(raw), 404) << raw;
    EXPECT_NE(raw.find("<p>" + c.page + "</p>"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("<script>"), std::string::npos) << raw;
  }
  expectOnlyTheCheckReachedTheOrigin();
}

TEST_F(RelayRefusals, SmugglingUpgradeAndOversizedHeadsAreRefused) {
  // Each would carry a second request inside its body if the relay and the
  // origin read its end differently.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host() + "\r\n";
  const std::string chunkedThenSmuggled = "0\r\n\r\n" + smuggled;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       "POST /a HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(chunkedThenSmuggled.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedThenSmuggled,
       400},
      {"conflicting Content-Lengths",
       "POST /a HTTP/1.1\r\n" + host() + "Content-Length: 0\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"conflicting Content-Lengths in one field",
       "POST /a HTTP/1.1\r\n" + host() + "Content-Length: 0, " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       400},
      {"Transfer-Encoding other than chunked",
       "POST /a HTTP/1.1\r\n" + host() + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked not alone",
       "POST /a HTTP/1.1\r\n" + host() + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedThenSmuggled,
       400},
      {"obsolete line folding",
       "POST /a HTTP/1.1\r\n" + host() + "X-Note: a\r\n Content-Length: 0\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400},
      {"WebSocket upgrade to the tunnel",
       "GET /socket HTTP/1.1\r\n" + host() +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       501},
      {"declared body over 50 MiB", "POST /a HTTP/1.1\r\n" + host() + "Content-Length: 52428801\r\n\r\n", 413},
      {"head over its limit", "GET /a HTTP/1.1\r\n" + host() + "X-Big: " + std::string(40 * 1024, 'h') + "\r\n\r\n",
       431},
      // Neither the request line nor the header lines pass the 32 KiB alone.
      {"head over its limit with a long request line",
       "GET /" + std::string(20 * 1024, 'p') + " HTTP/1.1\r\n" + host() + "X-Big: " + std::string(20 * 1024, 'h') +
           "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = RawExchange(relay->port(), c.request);
    EXPECT_EQ(StatusOf(raw), c.status) << raw;
    EXPECT_EQ(HeaderValues(raw.substr(0, raw.find("\r\n\r\n")), "connection"),
              std::vector<std::string>{"close"})
        << raw;
  }
  expectOnlyTheCheckReachedTheOrigin();
}

TEST_F(RelayRefusals, ChunkedBodyPassingTheLimitGets413) {
  const std::string raw = UploadChunked(
      relay->port(), "POST /upload HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n",
      (50ull << 20) + 64 * 1024);
  EXPECT_EQ(StatusOf(raw), 413) << raw.substr(0, 200);
  EXPECT_NE(raw.find("52428800 bytes"), std::string::npos) << raw;
  expectOnlyTheCheckReachedTheOrigin();
}

}  // namespace
}  // namespace burrow::test
