// The proxy handshakes and ConnectToRelay against scripted proxies on
// loopback: the exact bytes sent, the texts of each failure, that nothing
// behind the proxy's answer is lost, and that cancellation ends a dial.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <variant>
#include <vector>

#include "net/proxy_dial.hpp"
#include "proxy_test_util.hpp"

namespace burrow::net {
namespace {

using namespace burrow::net::testing;
using namespace std::chrono_literals;

// A proxy double: accepts one connection, reads the client's request up to
// the end of its head, answers with the given pieces (a short pause between
// them so that they arrive apart), then holds the connection open until the
// client closes it.
class ScriptedHttpProxy {
 public:
  ScriptedHttpProxy(asio::io_context& io, std::vector<std::string> answer)
      : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), answer(std::move(answer)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ProxyServer server() const {
    ProxyServer s;
    s.host = "127.0.0.1";
    s.port = port();
    return s;
  }
  std::string request;

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) co_return;
    char c;
    while (!request.ends_with("\r\n\r\n")) {
      auto [rec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), useTuple);
      if (rec) co_return;
      request += c;
    }
    asio::steady_timer pause(socket.get_executor());
    for (const auto& piece : answer) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(piece), useTuple);
      if (wec) co_return;
      pause.expires_after(20ms);
      co_await pause.async_wait(useTuple);
    }
    co_await socket.async_read_some(asio::buffer(&c, 1), useTuple);
  }

  tcp::acceptor acceptor;
  std::vector<std::string> answer;
};

asio::awaitable<tcp::socket> connectTo(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, useTuple);
  co_return socket;
}

// After a successful handshake, the first `expectAfter` bytes that follow
// on the socket; "error: ..." when the handshake failed.
asio::awaitable<std::string> httpConnectThenRead(ScriptedHttpProxy& proxy, ProxyServer server,
                                                 std::string host, std::size_t expectAfter) {
  tcp::socket socket = co_await connectTo(proxy.port());
  MaybeError err = co_await HttpConnect(socket, server, host, 443);
  if (err) co_return "error: " + err->message;
  std::string after(expectAfter, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(after), useTuple);
  if (ec) co_return "read after handshake: " + ec.message();
  co_return after;
}

TEST(HttpConnect, SendsConnectWithHostAndBasicCredentials) {
  struct Case {
    std::optional<std::string> user, password;
    std::string host;
    std::string request;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "relay.example.com",
       "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n\r\n"},
      {"al ice", "pa:ss", "relay.example.com",
       "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
       "Proxy-Authorization: Basic YWwgaWNlOnBhOnNz\r\n\r\n"},
      // An empty password is still a password; a user alone is not enough.
      {"alice", "", "relay.example.com",
       "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6\r\n\r\n"},
      {"alice", std::nullopt, "relay.example.com",
       "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\n\r\n"},
      {std::nullopt, std::nullopt, "[2001:db8::1]",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {std::nullopt, std::nullopt, "2001:db8::1",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedHttpProxy proxy(io, {"HTTP/1.1 200 Connection established\r\n\r\n", "x"});
    ProxyServer server = proxy.server();
    server.user = c.user;
    server.password = c.password;
    auto got = RunBounded(io, httpConnectThenRead(proxy, server, c.host, 1));
    EXPECT_EQ(got, "x");
    EXPECT_EQ(proxy.request, c.request);
  }
}

TEST(HttpConnect, KeepsTheBytesBehindTheAnswer) {
  const std::vector<std::vector<std::string>> answers = {
      {"HTTP/1.1 200 Connection established\r\nProxy-Agent: double\r\n\r\nrelay-bytes"},
      {"HTTP/1.0 200 OK\r\n\r", "\nrelay-bytes"},
      {"HTTP/1.1 200 OK\r\n", "\r\n", "relay-", "bytes"},
      {"HTTP/1.1 200 OK\n\nrelay-bytes"},
  };
  for (const auto& answer : answers) {
    asio::io_context io;
    ScriptedHttpProxy proxy(io, answer);
    auto got = RunBounded(io, httpConnectThenRead(proxy, proxy.server(), "relay.example.com", 11));
    EXPECT_EQ(got, "relay-bytes") << answer.front();
  }
}

TEST(HttpConnect, AnythingBut200FailsWithTheReasonPhrase) {
  struct Case {
    std::vector<std::string> answer;
    std::string error;
  };
  const Case cases[] = {
      {{"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n<html>"},
       "Proxy Authentication Required"},
      {{"HTTP/1.1 403 Forbidden ", "by  policy\r\n\r\n"}, "Forbidden by  policy"},
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, "No Content"},
      {{"HTTP/1.1 502\r\n\r\n"}, "proxy answered CONNECT with status 502"},
      {{"SSH-2.0-OpenSSH\r\n\r\n"}, "proxy 127.0.0.1:PORT: malformed answer to CONNECT"},
      {{"HTTP/1.1 403 \x1b[31mred\r\n\r\n"}, "proxy 127.0.0.1:PORT: malformed answer to CONNECT"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedHttpProxy proxy(io, c.answer);
    std::string expected = c.error;
    if (auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(proxy.port()));
    }
    auto got = RunBounded(io, httpConnectThenRead(proxy, proxy.server(), "relay.example.com", 1));
    EXPECT_EQ(got, "error: " + expected);
  }
}

TEST(HttpConnect, ProxyClosingBeforeAnswering) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  auto test = [&]() -> asio::awaitable<std::string> {
    tcp::socket client = co_await connectTo(port);
    auto [ec, accepted] = co_await acceptor.async_accept(useTuple);
    accepted.close();
    ProxyServer server;
    server.host = "127.0.0.1";
    server.port = port;
    server.user = "alice";
    server.password = "s3cret";
    MaybeError err = co_await HttpConnect(client, server, "relay.example.com", 443);
    co_return err ? err->message : "no error";
  };
  auto got = RunBounded(io, test());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "proxy 127.0.0.1:" + std::to_string(port) + ": connection closed" ||
              got->find("Connection reset") != std::string::npos)
      << *got;
  EXPECT_EQ(got->find("s3cret"), std::string::npos);
}

// A SOCKS5 double: reads the greeting, the optional RFC 1929 exchange and
// the CONNECT request, records them, and answers as scripted.
struct SocksScript {
  std::uint8_t method = 0;                   // chosen method
  std::uint8_t authStatus = 0;               // RFC 1929 status
  std::vector<std::uint8_t> reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};
  std::string afterReply;                    // sent right behind the reply
};

struct SocksSeen {
  std::vector<std::uint8_t> greeting, auth, request;
};

asio::awaitable<bool> take(tcp::socket& s, std::vector<std::uint8_t>& into, std::size_t n) {
  std::size_t at = into.size();
  into.resize(at + n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(into.data() + at, n), useTuple);
  co_return !ec;
}

asio::awaitable<bool> send(tcp::socket& s, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), useTuple);
  co_return !ec;
}

// Each exchange is its own statement: GCC 12 miscompiles co_await inside
// "||" chains, and cannot keep an initializer list alive across a co_await.
asio::awaitable<void> serveSocks(tcp::acceptor& acceptor, SocksScript script, SocksSeen& seen) {
  auto [ec, s] = co_await acceptor.async_accept(useTuple);
  if (ec) co_return;
  if (!co_await take(s, seen.greeting, 2)) co_return;
  if (!co_await take(s, seen.greeting, seen.greeting[1])) co_return;
  std::vector<std::uint8_t> choice{5, script.method};
  if (!co_await send(s, choice) || script.method == 0xFF) co_return;
  if (script.method == 2) {
    if (!co_await take(s, seen.auth, 2)) co_return;
    if (!co_await take(s, seen.auth, seen.auth[1] + 1u)) co_return;
    if (!co_await take(s, seen.auth, seen.auth.back())) co_return;
    std::vector<std::uint8_t> status{1, script.authStatus};
    if (!co_await send(s, status) || script.authStatus != 0) co_return;
  }
  if (!co_await take(s, seen.request, 4)) co_return;
  std::size_t rest = seen.request[3] == 1 ? 6 : seen.request[3] == 4 ? 18 : 0;
  if (seen.request[3] == 3) {
    if (!co_await take(s, seen.request, 1)) co_return;
    rest = seen.request.back() + 2u;
  }
  if (!co_await take(s, seen.request, rest)) co_return;
  std::vector<std::uint8_t> answer = script.reply;
  answer.insert(answer.end(), script.afterReply.begin(), script.afterReply.end());
  if (!co_await send(s, answer)) co_return;
  char c;
  co_await s.async_read_some(asio::buffer(&c, 1), useTuple);
}

SocksScript script(std::uint8_t method, std::uint8_t authStatus = 0,
                   std::vector<std::uint8_t> reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90},
                   std::string afterReply = "") {
  SocksScript s;
  s.method = method;
  s.authStatus = authStatus;
  s.reply = std::move(reply);
  s.afterReply = std::move(afterReply);
  return s;
}

struct SocksOutcome {
  std::string result;  // "error: ..." or the bytes behind the reply
  SocksSeen seen;
};

SocksOutcome runSocks(SocksScript script, std::optional<std::string> user,
                      std::optional<std::string> password, std::string host) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  SocksOutcome outcome;
  std::size_t expectAfter = script.afterReply.size();
  asio::co_spawn(io, serveSocks(acceptor, script, outcome.seen), asio::detached);
  auto client = [&]() -> asio::awaitable<std::string> {
    tcp::socket socket = co_await connectTo(acceptor.local_endpoint().port());
    ProxyServer server;
    server.kind = ProxyServer::Kind::Socks5;
    server.host = "127.0.0.1";
    server.port = acceptor.local_endpoint().port();
    server.user = user;
    server.password = password;
    MaybeError err = co_await Socks5Connect(socket, server, host, 8080);
    if (err) co_return "error: " + err->message;
    std::string after(expectAfter, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(after), useTuple);
    if (ec) co_return "read after handshake: " + ec.message();
    co_return after;
  };
  outcome.result = RunBounded(io, client()).value_or("did not finish");
  return outcome;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values, std::string_view text = {},
                                std::initializer_list<int> tail = {}) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  out.insert(out.end(), text.begin(), text.end());
  for (int v : tail) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Socks5Connect, RequestsTheRelayByNameOrAddress) {
  struct Case {
    std::string host;
    std::vector<std::uint8_t> request;
  };
  const Case cases[] = {
      {"relay.burrow.test", bytes({5, 1, 0, 3, 17}, "relay.burrow.test", {0x1f, 0x90})},
      {"192.0.2.7", bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x1f, 0x90})},
      {"[2001:db8::1]",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
  };
  for (const auto& c : cases) {
    auto out = runSocks({}, std::nullopt, std::nullopt, c.host);
    EXPECT_EQ(out.result, "");
    EXPECT_EQ(out.seen.greeting, bytes({5, 1, 0}));
    EXPECT_EQ(out.seen.request, c.request) << c.host;
  }
}

TEST(Socks5Connect, AuthenticatesWithUserAndPasswordAndKeepsTheBytesBehind) {
  // A bound address given as a name makes the reply's length vary.
  SocksScript named = script(2, 0, bytes({5, 0, 0, 3, 9}, "proxy.lan", {0x04, 0x38}), "relay-bytes");
  auto out = runSocks(named, "alice", "s3cret", "relay.burrow.test");
  EXPECT_EQ(out.result, "relay-bytes");
  EXPECT_EQ(out.seen.greeting, bytes({5, 2, 0, 2}));
  std::vector<std::uint8_t> auth = bytes({1, 5}, "alice", {6});
  auth.insert(auth.end(), {'s', '3', 'c', 'r', 'e', 't'});
  EXPECT_EQ(out.seen.auth, auth);

  // A user without a password authenticates with an empty one.
  out = runSocks(named, "alice", std::nullopt, "relay.burrow.test");
  EXPECT_EQ(out.result, "relay-bytes");
  EXPECT_EQ(out.seen.auth, bytes({1, 5}, "alice", {0}));
}

TEST(Socks5Connect, EachFailureHasItsText) {
  struct Case {
    SocksScript script;
    std::optional<std::string> user;
    std::string error;
  };
  auto reply = [](int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
  const Case cases[] = {
      {script(0xFF), std::nullopt, "socks5: no acceptable authentication methods"},
      {script(2, 1), "alice", "socks5: username/password authentication failed"},
      {script(2), std::nullopt, "socks5: unsupported authentication method 2"},
      {script(0, 0, reply(1)), std::nullopt, "socks5: general SOCKS server failure"},
      {script(0, 0, reply(2)), std::nullopt, "socks5: connection not allowed by ruleset"},
      {script(0, 0, reply(3)), std::nullopt, "socks5: network unreachable"},
      {script(0, 0, reply(4)), std::nullopt, "socks5: host unreachable"},
      {script(0, 0, reply(5)), std::nullopt, "socks5: connection refused"},
      {script(0, 0, reply(6)), std::nullopt, "socks5: TTL expired"},
      {script(0, 0, reply(7)), std::nullopt, "socks5: command not supported"},
      {script(0, 0, reply(8)), std::nullopt, "socks5: address type not supported"},
      {script(0, 0, reply(9)), std::nullopt, "socks5: unknown reply code 9"},
      {script(0, 0, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})), std::nullopt,
       "socks5: unexpected protocol version 4"},
  };
  for (const auto& c : cases) {
    auto out = runSocks(c.script, c.user, c.user ? std::optional<std::string>("s3cret") : std::nullopt,
                        "relay.burrow.test");
    EXPECT_EQ(out.result, "error: " + c.error);
  }
}

// ConnectToRelay's result as a text: what came back through the socket, or
// "error: ...".
asio::awaitable<std::string> dialAndEcho(const ProxySettings& settings, bool secure,
                                         std::string host, std::uint16_t port) {
  auto socket = co_await ConnectToRelay(co_await asio::this_coro::executor, settings, secure, host, port);
  if (!socket) co_return "error: " + socket.error().message;
  co_return co_await RoundTrip(*socket, "ping");
}

TEST(ConnectToRelay, LoopbackRelaysGoDirect) {
  asio::io_context io;
  EchoServer echo(io);
  // The proxy would fail: nothing listens there.
  std::string dead = "http://alice:s3cret@127.0.0.1:" + std::to_string(ClosedPort());
  ProxySettings settings({.httpsProxy = dead, .httpProxy = dead, .noProxy = ""});
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    EXPECT_EQ(RunBounded(io, dialAndEcho(settings, true, host, echo.port())), "ping") << host;
    io.restart();
  }
}

TEST(ConnectToRelay, FailuresNameTheFailingStepWithoutCredentials) {
  std::uint16_t closed = ClosedPort();
  std::string dead = "http://alice:s3cret@127.0.0.1:" + std::to_string(closed);
  struct Case {
    ProxyVariables vars;
    bool secure;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {{dead, "", ""}, true, "relay.example.com",
       "proxy: connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {{"", dead, ""}, false, "relay.example.com",
       "proxy: connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {{"https://alice:s3cret@127.0.0.1:1", "", ""}, true, "relay.example.com",
       "proxy: unknown scheme: https"},
      {{dead, dead, ""}, true, "127.0.0.1",
       "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ProxySettings settings(c.vars);
    auto got = RunBounded(io, dialAndEcho(settings, c.secure, c.host, closed));
    EXPECT_EQ(got, "error: " + c.error);
  }
}

TEST(ConnectToRelay, CancellingEndsAStalledProxyHandshake) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ProxySettings settings({.httpsProxy = "", .httpProxy = proxyURL, .noProxy = ""});

  // The proxy accepts and never answers; a timer stands in for the dial's
  // time limit and wins the race.
  auto race = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, 100ms);
    auto winner = co_await (dialAndEcho(settings, false, "relay.example.com", 80) ||
                            limit.async_wait(asio::use_awaitable));
    if (winner.index() != 1) co_return "the dial ended on its own";
    // The abandoned dial closed its connection to the proxy.
    auto [ec, accepted] = co_await silent.async_accept(useTuple);
    if (ec) co_return "accept: " + ec.message();
    std::array<char, 512> data;
    boost::system::error_code rec;
    for (int reads = 0; !rec && reads < 100; ++reads) {
      std::tie(rec, std::ignore) = co_await accepted.async_read_some(asio::buffer(data), useTuple);
    }
    co_return rec == asio::error::eof ? "closed" : "read: " + rec.message();
  };
  EXPECT_EQ(RunBounded(io, race()), "closed");
}

TEST(ProxyHandshakes, ClosingTheSocketEndsAStalledHandshake) {
  for (auto kind : {ProxyServer::Kind::HttpConnect, ProxyServer::Kind::Socks5}) {
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ProxyServer server;
    server.kind = kind;
    server.host = "127.0.0.1";
    server.port = silent.local_endpoint().port();
    auto test = [&]() -> asio::awaitable<std::string> {
      tcp::socket socket = co_await connectTo(server.port);
      auto closeSoon = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(useTuple);
        socket.close();
      };
      asio::co_spawn(io, closeSoon(), asio::detached);
      MaybeError err;
      if (kind == ProxyServer::Kind::Socks5) {
        err = co_await Socks5Connect(socket, server, "relay.example.com", 443);
      } else {
        err = co_await HttpConnect(socket, server, "relay.example.com", 443);
      }
      co_return err ? "failed" : "succeeded";
    };
    EXPECT_EQ(RunBounded(io, test()), "failed");
  }
}

// Gives this process a mount namespace of its own in which /etc/hosts also
// holds the given lines, until the object goes. The namespace itself lasts
// for the rest of the process; the added names are the tests' own.
class PrivateHostsFile {
 public:
  explicit PrivateHostsFile(const std::string& lines) {
    if (::geteuid() != 0) {
      why = "needs root for a private mount namespace";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("making mounts private: ") + std::strerror(errno);
      return;
    }
    std::ostringstream hosts;
    hosts << std::ifstream("/etc/hosts").rdbuf() << "\n" << lines;
    int fd = ::mkstemp(path);
    if (fd < 0) {
      why = std::string("mkstemp: ") + std::strerror(errno);
      return;
    }
    created = true;
    std::string text = hosts.str();
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      why = "cannot write the hosts file";
    } else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind-mounting /etc/hosts: ") + std::strerror(errno);
    } else {
      mounted = true;
    }
  }
  ~PrivateHostsFile() {
    if (mounted) ::umount2("/etc/hosts", MNT_DETACH);
    if (created) ::unlink(path);
  }

  std::string why;  // empty when in place

 private:
  char path[32] = "/tmp/burrow-hosts-XXXXXX";
  bool created = false;
  bool mounted = false;
};

// A relay named in NO_PROXY is dialled directly by name, and when its first
// address refuses, the next one is tried.
TEST(ConnectToRelayByName, NoProxyNameGoesDirectAndEachAddressIsTried) {
  PrivateHostsFile hosts("127.0.0.2 multi.burrow.test\n127.0.0.3 multi.burrow.test\n");
  if (!hosts.why.empty()) GTEST_SKIP() << hosts.why;
  asio::io_context io;
  tcp::resolver resolver(io);
  auto addresses = resolver.resolve("multi.burrow.test", "0");
  ASSERT_EQ(addresses.size(), 2u) << "the private hosts file is not in use";
  // Listen on the address tried last only; the first one refuses.
  auto last = std::next(addresses.begin())->endpoint().address();
  EchoServer echo(io, last);

  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ProxySettings direct({.httpsProxy = dead, .httpProxy = dead, .noProxy = "burrow.test"});
  EXPECT_EQ(RunBounded(io, dialAndEcho(direct, true, "multi.burrow.test", echo.port())), "ping");

  // The same relay without the NO_PROXY entry goes to the (dead) proxy.
  io.restart();
  ProxySettings proxied({.httpsProxy = dead, .httpProxy = dead, .noProxy = "other.test"});
  auto got = RunBounded(io, dialAndEcho(proxied, true, "multi.burrow.test", echo.port()));
  EXPECT_EQ(got.value_or("").rfind("error: proxy: connect 127.0.0.1:", 0), 0u) << got.value_or("");
}

}  // namespace
}  // namespace burrow::net
