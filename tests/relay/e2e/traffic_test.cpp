// Visitors' requests through the real relay and the real agent to an origin
// on loopback, with curl as the visitor: what the origin receives and what
// the visitor gets back, byte for byte. One relay, one agent and one origin
// serve the whole suite; each test uses paths of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

// 50 << 20 is 50 × 1,048,576 = 52,428,800 bytes; the same constant sets the Content-Length the
// origin states, the number of fill bytes it sends and the expected size, so the three always
// agree.
constexpr std::uint64_t kFiftyMiB = 50ull << 20;

// Takes the text between the first and second space of the request line. For "GET /q?a=1 HTTP/1.1"
// the first space is at 3 and the second at 10, so substr(4, 6) gives "/q?a=1". Without a second
// space the length underflows and substr runs to the end of the head.
std::string targetOf(const ReceivedRequest& request) {
  const auto first = request.head.find(' ');
  return request.head.substr(first + 1, request.head.find(' ', first + 1) - first - 1);
}

// Everything before the first space: "HEAD /sized HTTP/1.1" gives "HEAD".
std::string methodOf(const ReceivedRequest& request) { return request.head.substr(0, request.head.find(' ')); }

// Builds a whole 200 answer whose Content-Length is counted from the body. Any extra text goes
// between the Content-Type and Content-Length lines, so it must be complete header lines, each
// ending in CRLF.
std::string answer(const std::string& type, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The origin's answers, chosen by the path of the request.
Reply originAnswer(const ReceivedRequest& request) {
  const std::string target = targetOf(request);
  // The query is cut off before matching, so "/echo?size=3" is served as "/echo".
  const std::string path = target.substr(0, target.find('?'));
  Reply reply;
  if (path == "/echo") {
    reply.bytes = answer("application/octet-stream", request.body);
  } else if (path == "/big") {
    // Only the head is written out here. The body is left to fillBytes, and
    // FiftyMiBAnswerArrivesWhole expects byte i of it to be OriginDouble::FillByte(i).
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(kFiftyMiB) + "\r\n\r\n";
    reply.fillBytes = kFiftyMiB;
  } else if (path == "/cookies") {
    // One cookie carries a comma inside its Expires date and another inside a quoted value, so
    // splitting the lines at commas would break them.
    reply.bytes = answer("text/plain", "cookies",
                         "Set-Cookie: a=1; Path=/\r\n"
                         "Set-Cookie: b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly\r\n"
                         "Set-Cookie: c=\"x, y=z\"; Secure\r\n");
  } else if (path == "/sized" && methodOf(request) == "HEAD") {
    // Only HEAD on /sized takes this branch: it states a length of 1234 but sends no body. A GET
    // on /sized falls through to the default answer.
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n";
  } else {
    // The default answer for every other path, such as "/head-check", "/q" and "/counted".
    reply.bytes = answer("text/plain", "hello from the origin");
  }
  return reply;
}

// A single relay, agent and origin are kept in static pointers for the whole suite. Because the
// origin's record of requests is shared, each test looks up requests by paths that only it uses.
class RelayTraffic : public ::testing::Test {
 protected:
  // The order of steps matters. The token file has to exist before the relay starts, and the
  // origin has to exist before the agent, which is given the origin's port. If the relay is not
  // ready, the agent is never started; SetUp then fails on the relay check before it touches the
  // null agent.
  static void SetUpTestSuite() {
    dir = new ScratchDir;
    const std::string tokens = dir->file("tokens");
    const NewToken token = AddToken(tokens, "ada");
    origin = new OriginDouble(originAnswer);
    // release() moves ownership into the raw static pointer, which TearDownTestSuite deletes.
    relay = StartRelay(tokens).release();
    if (!relay->ready()) return;
    agent = StartAgent(relay->agentUrl(), token.token, "demo", origin->port()).release();
    // The result is not checked here. Instead, SetUp checks before each test that kAgentLive is in
    // the agent's output.
    agent->WaitForOutput(kAgentLive, 10s);
  }

  // The objects are deleted in the reverse of their creation order. The pointers are then reset so
  // that a repeated run of the suite starts clean.
  static void TearDownTestSuite() {
    delete agent;
    delete relay;
    delete origin;
    delete dir;
    agent = nullptr;
    relay = nullptr;
    origin = nullptr;
    dir = nullptr;
  }

  void SetUp() override {
    // ASSERT returns on failure, so the next line never dereferences an agent that was not
    // started.
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    ASSERT_NE(agent->Stdout().find(kAgentLive), std::string::npos) << agent->Stdout();
  }

  static std::string url(const std::string& path) { return TunnelUrl(relay->port(), "demo", path); }

  // The request the origin received for this exact target.
  static std::optional<ReceivedRequest> received(const std::string& target) {
    for (const auto& request : origin->requests()) {
      if (targetOf(request) == target) return request;
    }
    return std::nullopt;
  }

  static inline ScratchDir* dir = nullptr;
  static inline OriginDouble* origin = nullptr;
  static inline RelayProcess* relay = nullptr;
  static inline ChildProcess* agent = nullptr;
};

TEST_F(RelayTraffic, RequestHeadArrivesWithRepeatsJoinedAndForwardingHeadersOfTheRelay) {
  // Repeated fields, two Cookie lines, a forged X-Forwarded-For and a header named in Connection
  // are all sent in one request.
  const CurlResult got = Curl({url("/head-check"), "-H", "X-Multi: one", "-H", "X-Multi: two",
                               "-H", "Cookie: a=1", "-H", "Cookie: b=2", "-H",
                               "X-Forwarded-For: 203.0.113.9", "-H", "Connection: x-hop",
                               "-H", "X-Hop: dropped"});
  ASSERT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, "hello from the origin");

  auto request = received("/head-check");
  ASSERT_TRUE(request);
  const std::string& head = request->head;
  EXPECT_EQ(methodOf(*request), "GET");
  // Repeats of an ordinary header are joined with ", ", while Cookie lines are joined with "; ".
  EXPECT_EQ(HeaderValues(head, "x-multi"), std::vector<std::string>{"one, two"}) << head;
  EXPECT_EQ(HeaderValues(head, "cookie"), std::vector<std::string>{"a=1; b=2"}) << head;
  // The relay states who asked; a visitor's own claim does not pass.
  EXPECT_EQ(HeaderValues(head, "x-forwarded-for"), std::vector<std::string>{"127.0.0.1"}) << head;
  // The proto is "http" because curl reaches the relay over plain HTTP.
  EXPECT_EQ(HeaderValues(head, "x-forwarded-proto"), std::vector<std::string>{"http"}) << head;
  // The forwarded host keeps the port the visitor used.
  EXPECT_EQ(HeaderValues(head, "x-forwarded-host"),
            std::vector<std::string>{"demo.localhost:" + std::to_string(relay->port())})
      << head;
  // A header the visitor named in Connection concerns that hop alone.
  EXPECT_TRUE(HeaderValues(head, "x-hop").empty()) << head;
}

TEST_F(RelayTraffic, QueryAndPathWithOddCharactersArriveUnchanged) {
  const std::vector<std::string> targets = {
      "/q?a=1&b=two%20words&c=%E2%9C%93",
      "/q?sym=!$'()*+,;=:@~-._&slash=/a/b?c",
      "/q?pct=%25%2F%3F%23%00&empty=&flag",
      "/odd%20path/%C3%A9/?k=%7B%7D&plus=a+b",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // --globoff stops curl from expanding brackets or braces, and --path-as-is stops it from
    // normalising the path, so the bytes listed above are what reaches the relay.
    const CurlResult got = Curl({"--globoff", "--path-as-is", url(target)});
    EXPECT_EQ(got.status, 200) << got.err;
    // An exact match fails if the relay or the agent re-encodes, decodes or normalises anything in
    // the target.
    EXPECT_TRUE(received(target)) << "not at the origin as sent";
  }
}

TEST_F(RelayTraffic, BinaryBodiesCrossByteExactBothWays) {
  // Every byte value, CR and LF and NUL among them, at lengths that end the
  // Base64 text with each padding (0, 1 and 2 bytes over a multiple of 3),
  // and a POST of 1 MiB.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // The pattern is (i·151 + i/256) mod 256. For example, i=0 gives 0, i=1 gives 151 and i=2
    // gives 302 & 0xff = 46.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 151 + (i >> 8)) & 0xff);
    // The body goes through a file so that curl's --data-binary @file sends it byte for byte.
    const std::string file = dir->file("body-" + std::to_string(size));
    WriteFile(file, body);
    // Putting the size in the query lets received() pick this iteration's request out of the
    // shared record.
    const std::string target = "/echo?size=" + std::to_string(size);
    const CurlResult got = Curl({url(target), "--data-binary", "@" + file, "-H",
                                 "Content-Type: application/octet-stream"});
    ASSERT_EQ(got.status, 200) << got.err;
    EXPECT_EQ(got.body.size(), size);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing a mebibyte of bytes.
    EXPECT_TRUE(got.body == body) << "the answer differs from what was sent";
    auto request = received(target);
    ASSERT_TRUE(request);
    EXPECT_EQ(methodOf(*request), "POST");
    EXPECT_TRUE(request->body == body) << "the origin got other bytes";
  }
}

TEST_F(RelayTraffic, FiftyMiBAnswerArrivesWhole) {
  std::string expected(kFiftyMiB, '\0');
  for (std::uint64_t i = 0; i < kFiftyMiB; ++i) expected[i] = OriginDouble::FillByte(i);
  // The long timeout allows for the transfer to cross the tunnel.
  const CurlResult got = Curl({url("/big")}, 120s);
  ASSERT_EQ(got.status, 200) << got.err << agent->Stdout();
  EXPECT_EQ(HeaderValues(got.head, "content-length"), std::vector<std::string>{std::to_string(kFiftyMiB)});
  EXPECT_EQ(got.body.size(), kFiftyMiB);
  // Hashes are compared rather than the two 50 MiB strings, so a mismatch prints only two short
  // digests.
  EXPECT_EQ(Sha256Hex(got.body), Sha256Hex(expected));
}

TEST_F(RelayTraffic, SetCookieLinesStaySeparate) {
  const CurlResult got = Curl({url("/cookies")});
  ASSERT_EQ(got.status, 200) << got.err;
  // Each Set-Cookie line arrives on its own, commas inside Expires and inside quotes included.
  EXPECT_EQ(HeaderValues(got.head, "set-cookie"),
            (std::vector<std::string>{"a=1; Path=/", "b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly",
                                      "c=\"x, y=z\"; Secure"}))
      << got.head;
}

TEST_F(RelayTraffic, HeadAnswerHasTheLengthButNoBodyAndTheConnectionGoesOn) {
  // HEAD, then GET on the same connection: a body written after the HEAD
  // answer would be read as the start of the next answer.
  const std::string host = "Host: demo.localhost:" + std::to_string(relay->port()) + "\r\n";
  // Both requests go on one connection. Connection: close on the second ends the connection after
  // its answer.
  const std::string raw = RawExchange(relay->port(), "HEAD /sized HTTP/1.1\r\n" + host + "\r\n" +
                                                         "GET /after-head HTTP/1.1\r\n" + host +
                                                         "Connection: close\r\n\r\n");
  // The first blank line ends the HEAD answer, since that answer has no body.
  const auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  const std::string headAnswer = raw.substr(0, split + 4);
  const std::string rest = raw.substr(split + 4);
  EXPECT_EQ(StatusOf(headAnswer), 200) << raw;
  EXPECT_EQ(HeaderValues(headAnswer, "content-length"), std::vector<std::string>{"1234"}) << raw;
  // If the relay had sent 1234 body bytes after the HEAD answer, the rest would begin with them
  // instead of a status line, and this check would fail.
  EXPECT_EQ(StatusOf(rest), 200) << raw;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nhello from the origin")) << raw;
  auto request = received("/sized");
  ASSERT_TRUE(request);
  EXPECT_EQ(methodOf(*request), "HEAD");
}

TEST_F(RelayTraffic, AdminEndpointsReflectTheTunnelAndTheRequests) {
  const std::string admin = "http://127.0.0.1:" + std::to_string(relay->adminPort());
  const CurlResult health = Curl({admin + "/healthz"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  const CurlResult before = Curl({admin + "/metrics"});
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(Curl({url("/counted")}).status, 200);
  // A name with no live tunnel gives 404, so this adds one request to the 4xx class.
  ASSERT_EQ(Curl({TunnelUrl(relay->port(), "nobody", "/")}).status, 404);
  const CurlResult after = Curl({admin + "/metrics"});
  ASSERT_EQ(after.status, 200);

  // These are absolute values: the suite registers one agent, and both requests finished before
  // the snapshot was taken.
  EXPECT_EQ(MetricValue(after.body, "burrowlink_relay_tunnels_live"), 1) << after.body;
  EXPECT_EQ(MetricValue(after.body, "burrowlink_relay_registrations_total{result=\"ok\"}"), 1);
  EXPECT_EQ(MetricValue(after.body, "burrowlink_relay_requests_in_flight"), 0);
  for (const char* series : {"burrowlink_relay_requests_total{class=\"2xx\"}",
                             "burrowlink_relay_requests_total{class=\"4xx\"}"}) {
    // Between the two snapshots this test makes exactly one 2xx and one 4xx tunnel request, so
    // each class grows by exactly one.
    EXPECT_EQ(MetricValue(after.body, series), MetricValue(before.body, series) + 1) << series;
  }
  for (const char* series : {"burrowlink_relay_bytes_total{direction=\"in\"}",
                             "burrowlink_relay_bytes_total{direction=\"out\"}",
                             "burrowlink_relay_request_duration_seconds_count"}) {
    // Byte totals and the duration count are only checked to grow, since their exact change
    // depends on the sizes of the heads.
    EXPECT_GT(MetricValue(after.body, series), MetricValue(before.body, series)) << series;
  }
}

}  // namespace
}  // namespace burrow::test
