// The real burrowlink.exe under Windows (or Wine): one share session that
// registers with the relay double, forwards one request to a local origin
// and stops on a console Ctrl+C with exit status 0; and the desktop
// start-up test staying quiet for the parents a console gives.
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_double.hpp"
#include "win_process.hpp"

namespace burrow::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kBinary = BURROWLINK_BINARY;
// Wine starts a process far more slowly than Linux does.
constexpr auto kStartLimit = 30s;

// A local web server on loopback that answers every request with "hello"
// and keeps the request heads it saw.
class Origin {
 public:
  Origin() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    std::size_t n =
        co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    {
      std::lock_guard<std::mutex> g(mu_);
      heads_.push_back(buf.substr(0, n));
    }
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nhello";
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// Ctrl+C goes to every process on the console: the test's own handler takes
// it (and does nothing) so that only the child acts on it.
BOOL WINAPI ignoreInterrupt(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

TEST(ShareWindows, ForwardsOneRequestAndStopsOnCtrlC) {
  // A console of the test's own, which the child shares: Ctrl+C then
  // reaches these two processes and nothing else that runs beside them.
  // Under Wine a process started with its output on pipes has no console
  // at all until it makes one.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();

  Origin origin;
  RelayDouble relay;
  WinChild p(kBinary, {"share", "-p", std::to_string(origin.port()), "-s", "demo", "-t",
                       "s3cr3t-t0ken", "-r", relay.url()});
  auto conn = relay.waitConnection(kStartLimit);
  ASSERT_TRUE(conn) << p.Stdout() << p.Stderr();
  auto reg = conn->nextText(10s);
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find(R"("type":"REGISTER")"), std::string::npos) << *reg;
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ACK","payload":{"publicUrl":"https://demo.example.dev","expiresAt":"never","username":"ada","plan":"free"}})"));
  ASSERT_TRUE(p.WaitForOutput("Forwarding requests... (Ctrl+C to stop)\n", 10s)) << p.Stdout();

  ASSERT_TRUE(conn->sendText(
      R"({"type":"HTTP_REQUEST","payload":{"requestId":"r1","method":"GET","path":"/hi?x=1","headers":{"Accept":"text/plain"},"body":null}})"));
  auto answer = conn->nextText(25s);
  ASSERT_TRUE(answer) << p.Stdout();
  EXPECT_NE(answer->find(R"("requestId":"r1")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("status":200)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("body":"aGVsbG8=")"), std::string::npos) << *answer;
  ASSERT_EQ(origin.heads().size(), 1u);
  EXPECT_EQ(origin.heads()[0].rfind("GET /hi?x=1 HTTP/1.1\r\n", 0), 0u) << origin.heads()[0];
  ASSERT_TRUE(p.WaitForOutput("[Proxy] ✓ 200 GET /hi?x=1\n", 10s)) << p.Stdout();

  ASSERT_TRUE(SetConsoleCtrlHandler(ignoreInterrupt, TRUE));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  auto close = conn->nextFrame(8, 10s);
  SetConsoleCtrlHandler(ignoreInterrupt, FALSE);
  ASSERT_TRUE(close) << p.Stdout();
  EXPECT_EQ(close->payload, std::string("\x03\xe8stopping", 10));
  auto status = p.Wait(15s);
  ASSERT_TRUE(status.has_value()) << p.Stdout();
  EXPECT_EQ(*status, 0u);

  // The console bytes are those of Linux: UTF-8, and LF alone.
  std::string out = p.Stdout();
  const std::string banner =
      "\n"
      "╔════════════════════════════════════╗\n"
      "║     Burrowlink Agent v1.0.0       ║\n"
      "╚════════════════════════════════════╝\n"
      "\n"
      "  Port      : " + std::to_string(origin.port()) + "\n";
  EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
  EXPECT_NE(out.find("[Agent] Connected ✅\n\n🚀 Tunnel is live!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Proxy] → GET /hi?x=1\n"), std::string::npos) << out;
  // The reader of the closed connection may still report its end before
  // the process is gone; nothing else comes after the stop line.
  const std::string stopLine = "\n[Agent] Received interrupt — stopping...\n";
  auto stopAt = out.find(stopLine);
  ASSERT_NE(stopAt, std::string::npos) << out;
  std::string after = out.substr(stopAt + stopLine.size());
  if (!after.empty()) {
    EXPECT_EQ(after.rfind("[Agent] Read error: ", 0), 0u) << after;
    EXPECT_EQ(after.find('\n'), after.size() - 1) << after;
  }
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t-t0ken"), std::string::npos);
  EXPECT_EQ(p.Stderr(), "");
}

// Started by this test, the parent is the test executable; through cmd /c
// it is cmd.exe. Neither is the desktop shell, so the program runs.
TEST(ShareWindows, ConsoleParentsRunNormally) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {kBinary, {"--version"}},
      {"cmd.exe", {"/c", WindowsPath(kBinary), "--version"}},
  };
  for (const Case& c : cases) {
    WinChild p(c.program, c.args);
    auto status = p.Wait(kStartLimit);
    ASSERT_TRUE(status.has_value()) << c.program;
    EXPECT_EQ(*status, 0u) << c.program;
    EXPECT_EQ(p.Stdout(), "burrowlink version 1.0.0\n") << c.program;
    EXPECT_EQ(p.Stderr(), "") << c.program;
  }
}

}  // namespace
}  // namespace burrow::test
