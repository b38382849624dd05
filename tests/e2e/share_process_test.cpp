// The real binary: console bytes, signals and exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "process.hpp"
#include "common/base64.hpp"
#include "origin_double.hpp"
#include "relay_double.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = BURROWLINK_BINARY;
// Nothing listens on port 1 of loopback: every dial is refused at once.
const std::string kDeadRelay = "ws://127.0.0.1:1/tunnel";

const std::string kBanner =
    "\n"
    "╔════════════════════════════════════╗\n"
    "║     Burrowlink Agent v1.0.0       ║\n"
    "╚════════════════════════════════════╝\n"
    "\n";

TEST(ShareProcess, BannerSummaryAndStopOnSignal) {
  struct Case {
    int sig;
    const char* text;
    bool withDomain;
  };
  for (const Case& c : {Case{SIGINT, "interrupt", false}, Case{SIGTERM, "terminated", true}}) {
    std::vector<std::string> args{"share", "-p", "0x1F90", "-s", "myapp", "-t", "s3cr3t-t0ken",
                                  "-r", kDeadRelay};
    if (c.withDomain) {
      args.push_back("--domain");
      args.push_back("example.org");
    }
    ChildProcess p(kBinary, args);
    ASSERT_TRUE(p.WaitForOutput("(attempt 2)\n", 10s)) << p.Stdout();
    p.Signal(c.sig);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    std::string expectedStart = kBanner +
                                "  Port      : 8080\n"
                                "  Subdomain : myapp\n"
                                "  Relay     : " + kDeadRelay + "\n" +
                                (c.withDomain ? "  Domain    : example.org\n" : "") +
                                "\n"
                                "[Agent] Connecting to " + kDeadRelay + "...\n"
                                "[Agent] Connection failed: dial failed: ";
    std::string out = p.Stdout();
    EXPECT_EQ(out.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(out.find("\n[Agent] Reconnecting in 1s... (attempt 2)\n"), std::string::npos);
    std::string stopLine = std::string("\n[Agent] Received ") + c.text + " — stopping...\n";
    ASSERT_GE(out.size(), stopLine.size());
    EXPECT_EQ(out.substr(out.size() - stopLine.size()), stopLine) << out;
    EXPECT_EQ(p.Stderr(), "");
    EXPECT_EQ(out.find("s3cr3t-t0ken"), std::string::npos);
  }
}

TEST(ShareProcess, SecondInterruptChangesNothing) {
  ChildProcess p(kBinary, {"share", "-s", "a", "-t", "tok", "-r", kDeadRelay});
  ASSERT_TRUE(p.WaitForOutput("(attempt 2)\n", 10s)) << p.Stdout();
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string out = p.Stdout();
  auto first = out.find("[Agent] Received interrupt");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("[Agent] Received", first + 1), std::string::npos);
}

TEST(ShareProcess, InterruptWhileLiveSendsCloseFrameAndExitsZero) {
  RelayDouble relay;
  ChildProcess p(kBinary, {"share", "--subdomain=demo", "--token", "s3cr3t-t0ken", "--relay",
                           relay.url(), "extra", "words"});
  auto conn = relay.waitConnection(10s);
  ASSERT_TRUE(conn);
  auto reg = conn->nextText(5s);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(R"("token":"s3cr3t-t0ken")"), std::string::npos);
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ACK","payload":{"publicUrl":"https://demo.example.dev","expiresAt":"never","username":"ada","plan":"free"}})"));
  ASSERT_TRUE(p.WaitForOutput("Forwarding requests... (Ctrl+C to stop)\n", 5s)) << p.Stdout();

  p.Signal(SIGINT);
  auto close = conn->nextFrame(8, 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, std::string("\x03\xe8\x73\x74\x6f\x70\x70\x69\x6e\x67", 10));
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  std::string out = p.Stdout();
  std::string live =
      "[Agent] Connected ✅\n"
      "\n🚀 Tunnel is live!\n"
      "   Public URL : https://demo.example.dev\n"
      "   Local port : 3000\n"
      "   User       : ada (free plan)\n"
      "   Expires    : never\n\n"
      "Forwarding requests... (Ctrl+C to stop)\n";
  EXPECT_NE(out.find(live), std::string::npos) << out;
  EXPECT_NE(out.find("\n[Agent] Received interrupt — stopping...\n"), std::string::npos);
  // The read that our own close ends is not reported as a failure.
  EXPECT_EQ(out.find("Read error"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t-t0ken"), std::string::npos);
  EXPECT_EQ(p.Stderr().find("s3cr3t-t0ken"), std::string::npos);
}

// A proxy value the agent cannot read is reported on every dial, with the
// user name and password left out. The relay's name is not on loopback, so
// the proxy value is read; no reading of these values gives a proxy to dial,
// and the relay itself is then never looked up.
TEST(ShareProcess, UnreadableProxyValueShowsNoCredentials) {
  struct Case {
    const char* value;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"secretpw@host:bad://x", {"secretpw"}},
      {"u5er:pa55://w0rd@proxy.corp:bad", {"u5er", "pa55", "w0rd"}},
  };
  for (const Case& c : cases) {
    ChildProcess p(kBinary, {"share", "-s", "demo", "-t", "tok", "-r", "wss://relay.example.test/tunnel"},
                   {{"HTTPS_PROXY", c.value}, {"https_proxy", ""}, {"NO_PROXY", ""}, {"no_proxy", ""}});
    ASSERT_TRUE(p.WaitForOutput("(attempt 2)\n", 10s)) << p.Stdout();
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(10s).has_value());
    std::string out = p.Stdout();
    EXPECT_NE(out.find("[Agent] Connection failed: dial failed: invalid proxy address \""),
              std::string::npos)
        << out;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << c.value << " gave:\n" << out;
      EXPECT_EQ(p.Stderr().find(secret), std::string::npos) << c.value << " gave:\n" << p.Stderr();
    }
  }
}

bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ShareProcess, ForwardsARequestToARealLocalServer) {
  auto dir = std::filesystem::temp_directory_path() /
             ("burrow-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "hello.txt") << "hello from the local server\n";
  int port = OriginDouble::UnusedPort();
  ChildProcess server("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind",
                                           "127.0.0.1", "--directory", dir.string()});
  for (int i = 0; i < 100 && !acceptsConnections(port); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(acceptsConnections(port)) << server.Stderr();

  RelayDouble relay;
  ChildProcess agent(kBinary, {"share", "-p", std::to_string(port), "-s", "demo", "-t", "tok",
                               "-r", relay.url()});
  auto conn = relay.waitConnection(10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->nextText(5s));
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ACK","payload":{"publicUrl":"https://demo.example.dev","expiresAt":"never","username":"ada","plan":"free"}})"));
  ASSERT_TRUE(conn->sendText(
      R"({"type":"HTTP_REQUEST","payload":{"requestId":"q1","method":"GET","path":"/hello.txt","headers":{"Accept":"text/plain"}}})"));
  auto answer = conn->nextText(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind(R"({"type":"HTTP_RESPONSE","payload":{"requestId":"q1","status":200,"headers":{)", 0), 0u)
      << *answer;
  EXPECT_NE(answer->find(R"("body":")" + Base64Encode("hello from the local server\n") + R"("}})"),
            std::string::npos)
      << *answer;
  ASSERT_TRUE(agent.WaitForOutput("[Proxy] ✓ 200 GET /hello.txt\n", 5s)) << agent.Stdout();
  EXPECT_NE(agent.Stdout().find("[Proxy] → GET /hello.txt\n"), std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  server.Signal(SIGTERM);
  server.Wait(5s);
  std::filesystem::remove_all(dir);
}

// Stopped while a request task waits for the local server: the task is
// dropped, not waited for, and tearing it down is clean (a sanitizer build
// would report on standard error).
TEST(ShareProcess, StopWithARequestInFlightExitsZeroAtOnce) {
  OriginDouble origin([](const ReceivedRequest&) {
    Reply r;
    r.delay = 3s;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return r;
  });
  RelayDouble relay;
  ChildProcess agent(kBinary, {"share", "-p", std::to_string(origin.port()), "-s", "demo", "-t",
                               "tok", "-r", relay.url()});
  auto conn = relay.waitConnection(10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->nextText(5s));
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ACK","payload":{"publicUrl":"https://demo.example.dev","expiresAt":"never","username":"ada","plan":"free"}})"));
  ASSERT_TRUE(conn->sendText(
      R"({"type":"HTTP_REQUEST","payload":{"requestId":"q1","method":"GET","path":"/slow","headers":{}}})"));
  ASSERT_TRUE(agent.WaitForOutput("[Proxy] → GET /slow\n", 5s)) << agent.Stdout();

  agent.Signal(SIGINT);
  auto close = conn->nextFrame(8, 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, std::string("\x03\xe8stopping", 10));
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(agent.Stdout().find("[Proxy] ✓"), std::string::npos) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");
}

}  // namespace
}  // namespace burrow::test
