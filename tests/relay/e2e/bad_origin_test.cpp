// The real relay and the real agent in front of a local server that
// misbehaves: it resets the connection, stops halfway through a head, sends
// something that is not HTTP, a head or a chunked body the agent cannot
// read or whose framing never ends, or nothing listens at all. The visitor gets the agent's 502 with the
// text it gives that failure, in bounded time, and the same agent on the
// same tunnel goes on serving the requests that follow.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

// A visitor that waits longer than this for an answer counts as hung.
constexpr auto kVisitorLimit = 15s;

std::string pathOf(const ReceivedRequest& request) {
  const auto first = request.head.find(' ');
  return request.head.substr(first + 1, request.head.find(' ', first + 1) - first - 1);
}

// A well-formed answer that names the request it answers.
Reply goodReply(const std::string& path) {
  const std::string body = "served " + path;
  Reply reply;
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

// The whole answer, head included, one byte at a time; well inside the
// agent's 25 s limit for an exchange.
const std::string kTrickledBody = "every byte of this body came on its own";

Reply trickledReply() {
  Reply reply;
  reply.trickle = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(kTrickledBody.size()) + "\r\n\r\n" + kTrickledBody;
  reply.trickleGap = 10ms;
  return reply;
}

// One way of failing to answer, and the agent's text for it. In `detail`,
// URL stands for the request's address at the local server.
struct Fault {
  const char* path;
  const char* what;
  Reply (*reply)();
  const char* detail;
};

const Fault kFaults[] = {
    {"/reset", "resets the connection once the request is read",
     [] {
       Reply r;
       r.reset = true;
       return r;
     },
     R"(request failed: Get "URL": Connection reset by peer)"},
    {"/half-head", "closes halfway through the head",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/pl";
       r.close = true;
       return r;
     },
     R"(request failed: Get "URL": unexpected EOF)"},
    // The connection stays open: the agent must not wait for the server to
    // close it.
    {"/garbage", "answers with bytes that are not HTTP",
     [] {
       Reply r;
       r.bytes = std::string("\x16\x03\x01\x00\x05\xff\xfe garbage\r\n\r\n", 20);
       return r;
     },
     R"(request failed: Get "URL": malformed HTTP response: bad version)"},
    {"/bad-field", "sends a header line without a name",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n: no name\r\n\r\nok";
       return r;
     },
     R"(request failed: Get "URL": malformed HTTP response: bad field)"},
    {"/huge-head", "sends a head past the agent's 1 MiB limit",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(2u << 20, 'f') + "\r\n\r\n";
       return r;
     },
     R"(request failed: Get "URL": response head larger than 1048576 bytes)"},
    {"/bad-chunk", "sends a chunked body with a size that is not hex",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n";
       return r;
     },
     "read response: malformed HTTP response: bad chunk"},
    // Framing lines of a chunked body that never end: the agent must not
    // keep them in memory until its time runs out.
    {"/endless-chunk-line", "sends a chunk-size line that never ends",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;";
       r.fillBytes = 64u << 20;  // letters: one long chunk extension
       return r;
     },
     "read response: chunk header or trailer larger than 1048576 bytes"},
    {"/endless-trailer", "sends a trailer section that never ends",
     [] {
       Reply r;
       r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: ";
       r.fillBytes = 64u << 20;
       return r;
     },
     "read response: chunk header or trailer larger than 1048576 bytes"},
};

const Fault* faultAt(const std::string& path) {
  for (const Fault& f : kFaults) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

Reply originAnswer(const ReceivedRequest& request) {
  const std::string path = pathOf(request);
  if (const Fault* f = faultAt(path)) return f->reply();
  if (path == "/trickle") return trickledReply();
  if (path == "/stall") {
    Reply r = goodReply(path);
    r.delay = 40s;  // past the agent's limit and the relay's
    return r;
  }
  if (path == "/drip") {
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n";
    r.trickle = std::string(60, 'd');
    r.trickleGap = 500ms;  // 30 s for the body
    return r;
  }
  return goodReply(path);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The agent's 502 body for this detail; the details here need no JSON
// escape but their quotes.
std::string unavailableBody(std::string detail) {
  replaceAll(detail, "\"", "\\\"");
  return R"({"error":"Local server unavailable","detail":")" + detail + "\"}";
}

class BadOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir;
    const std::string tokens = dir->file("tokens");
    token = AddToken(tokens, "ada").token;
    origin = new OriginDouble(originAnswer);
    relay = StartRelay(tokens).release();
    if (!relay->ready()) return;
    agent = StartAgent(relay->agentUrl(), token, "shaky", origin->port()).release();
    agent->WaitForOutput(kAgentLive, 10s);
  }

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
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    ASSERT_NE(agent->Stdout().find(kAgentLive), std::string::npos) << agent->Stdout();
  }

  // The agent that went live at the start is the one still serving: it
  // never lost its tunnel and never registered again.
  void TearDown() override {
    if (!agent) return;
    if (HasFailure()) {
      std::cerr << "The agent wrote:\n" << agent->Stdout() << "The relay wrote:\n"
                << relay->process().Stdout() << relay->process().Stderr();
    }
    EXPECT_EQ(CountInOutput(*agent, kAgentLive), 1u) << agent->Stdout();
    EXPECT_EQ(CountInOutput(*agent, "[Agent] Connecting to "), 1u) << agent->Stdout();
  }

  static std::string url(const std::string& path) { return TunnelUrl(relay->port(), "shaky", path); }

  static std::string detailOf(const Fault& f) {
    std::string text = f.detail;
    replaceAll(text, "URL", "http://localhost:" + std::to_string(origin->port()) + f.path);
    return text;
  }

  static void expectServed(const CurlResult& got, const std::string& path) {
    EXPECT_EQ(got.status, 200) << path << ": " << got.err;
    EXPECT_EQ(got.body, "served " + path);
  }

  static void expectFault(const CurlResult& got, const Fault& f) {
    EXPECT_EQ(got.status, 502) << f.what << ": " << got.err;
    EXPECT_EQ(HeaderValues(got.head, "content-type"), std::vector<std::string>{"application/json"}) << got.head;
    EXPECT_EQ(got.body, unavailableBody(detailOf(f))) << f.what;
  }

  static inline ScratchDir* dir = nullptr;
  static inline std::string token;
  static inline OriginDouble* origin = nullptr;
  static inline RelayProcess* relay = nullptr;
  static inline ChildProcess* agent = nullptr;
};

TEST_F(BadOrigin, EachFaultGetsItsOwn502AndTheNextRequestIsServed) {
  int n = 0;
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.what);
    const std::string cross = "[Proxy] \xe2\x9c\x97 " + detailOf(f) + "\n";
    const std::size_t crossesBefore = CountInOutput(*agent, cross);
    expectFault(Curl({url(f.path)}, kVisitorLimit), f);
    // The agent's own line says the same.
    EXPECT_TRUE(WaitForCount(*agent, cross, crossesBefore + 1, 5s)) << agent->Stdout();

    const std::string after = "/after-" + std::to_string(n++);
    expectServed(Curl({url(after)}, kVisitorLimit), after);
  }
}

TEST_F(BadOrigin, AnAnswerTrickledAByteAtATimeArrivesWhole) {
  const CurlResult got = Curl({url("/trickle")}, kVisitorLimit);
  EXPECT_EQ(got.status, 200) << got.err;
  EXPECT_EQ(got.body, kTrickledBody);
  EXPECT_EQ(HeaderValues(got.head, "content-type"), std::vector<std::string>{"text/plain"}) << got.head;
}

// Faults, slow answers and good ones at once: the agent's connections to
// the local server fail and are replaced while others are busy.
TEST_F(BadOrigin, FaultsAmongGoodRequestsAtOnce) {
  constexpr int kRequests = 200;
  constexpr int kInFlight = 16;
  constexpr int kKinds = static_cast<int>(std::size(kFaults)) + 2;  // + good, + trickled

  std::vector<CurlResult> results(kRequests);
  std::vector<std::string> paths(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    const int kind = i % kKinds;
    paths[i] = kind == 0 ? "/good-" + std::to_string(i) : kind == 1 ? "/trickle" : kFaults[kind - 2].path;
  }
  std::atomic<int> next{0};
  std::vector<std::thread> visitors;
  for (int t = 0; t < kInFlight; ++t) {
    visitors.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) results[i] = Curl({url(paths[i])}, kVisitorLimit);
    });
  }
  for (auto& v : visitors) v.join();

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + " " + paths[i]);
    if (const Fault* f = faultAt(paths[i])) {
      expectFault(results[i], *f);
    } else if (paths[i] == "/trickle") {
      EXPECT_EQ(results[i].status, 200) << results[i].err;
      EXPECT_EQ(results[i].body, kTrickledBody);
    } else {
      expectServed(results[i], paths[i]);
    }
  }
  expectServed(Curl({url("/after-the-burst")}, kVisitorLimit), "/after-the-burst");
}

// A local server started after the agent: until it listens the agent
// answers that the port is not running, then it serves.
TEST_F(BadOrigin, NothingListeningUntilTheServerStarts) {
  const int port = OriginDouble::UnusedPort();
  auto early = StartAgent(relay->agentUrl(), token, "early", port);
  ASSERT_TRUE(early->WaitForOutput(kAgentLive, 10s)) << early->Stdout();
  const std::string earlyUrl = TunnelUrl(relay->port(), "early", "/first");

  const CurlResult refused = Curl({earlyUrl}, kVisitorLimit);
  EXPECT_EQ(refused.status, 502) << refused.err;
  EXPECT_EQ(refused.body, unavailableBody("port " + std::to_string(port) +
                                          " is not running \xe2\x80\x94 start your local server first"));

  OriginDouble::Options options;
  options.port = port;
  OriginDouble late(originAnswer, options);
  const CurlResult served = Curl({earlyUrl}, kVisitorLimit);
  expectServed(served, "/first");
  EXPECT_EQ(CountInOutput(*early, kAgentLive), 1u) << early->Stdout();
}

// The agent's own 25 s limit, unshortened, ahead of the relay's 30 s: a
// server that never answers and one whose body stops arriving in time.
class BadOriginSlow : public BadOrigin {};

TEST_F(BadOriginSlow, AServerTooSlowGetsTheAgentsTimeoutNotTheRelays) {
  struct Slow {
    const char* path;
    const char* detail;
  };
  const Slow cases[] = {
      {"/stall", "local server timed out after 25s"},
      {"/drip", "read response: timed out while the body was still arriving"},
  };
  // Both at once: one wait of 25 s for the two.
  std::vector<std::future<CurlResult>> pending;
  for (const Slow& c : cases) {
    pending.push_back(std::async(std::launch::async, [path = std::string(c.path)] {
      return Curl({url(path)}, 40s);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const CurlResult got = pending[i].get();
    EXPECT_EQ(got.status, 502) << got.err;
    EXPECT_EQ(got.body, unavailableBody(cases[i].detail));
  }
  expectServed(Curl({url("/after-the-wait")}, kVisitorLimit), "/after-the-wait");
}

}  // namespace
}  // namespace burrow::test
