// Through real proxy servers: tinyproxy for HTTP CONNECT with Basic
// authentication, dante for SOCKS5 with user name and password. Each test
// starts its server on a loopback port with its own configuration in a
// temporary folder, inside a private mount namespace whose hosts file maps
// relay.burrow.test to 127.0.0.1, so the name is resolved by the proxy and
// no lookup leaves the machine. Without root, unshare or the servers the
// tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "net/proxy_dial.hpp"
#include "proxy_test_util.hpp"

extern char** environ;

namespace burrow::net {
namespace {

using namespace burrow::net::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string supportDir = BURROW_PROXY_SUPPORT_DIR;
const std::string relayName = "relay.burrow.test";
const std::string testUser = "burrowtest";
const std::string testPassword = "burrow-pass-1";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::uint16_t freePort() { return ClosedPort(); }

// A server process in a process group of its own, so that it and every
// helper process it forks are stopped together by the group's id.
using ServerProcess = ChildGroup;

// One proxy server for one test: its folder, its namespace files, its
// process.
class ProxyServerTest : public ::testing::Test {
 protected:
  // The server's program and command line, given the folder and the port.
  virtual const char* programName() const = 0;
  virtual const char* package() const = 0;
  virtual std::vector<std::string> commandLine(const std::string& program) = 0;
  virtual void writeConfig() = 0;
  virtual bool needsPasswordFiles() const { return false; }

  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the proxy runs in a private mount namespace with its own "
                      "hosts file";
    }
    auto program = FindSystemProgram(programName());
    if (!program) GTEST_SKIP() << programName() << " is not installed (Debian package " << package() << ")";
    auto unshare = FindSystemProgram("unshare");
    if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";

    char pattern[] = "/tmp/burrow-proxy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir = pattern;
    ::chmod(dir.c_str(), 0755);  // the server drops to "nobody" after it starts
    WriteWholeFile(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + relayName + "\n");
    WriteWholeFile(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    if (needsPasswordFiles()) {
      WriteWholeFile(dir / "passwd", ReadWholeFile("/etc/passwd") + ReadWholeFile(supportDir + "/test_user.passwd"));
      WriteWholeFile(dir / "shadow", ReadWholeFile("/etc/shadow") + ReadWholeFile(supportDir + "/test_user.shadow"));
      ::chmod((dir / "shadow").c_str(), 0600);
    }

    std::vector<std::string> prefix = {*unshare, "-m", "/bin/sh", supportDir + "/in_private_mounts.sh",
                                       dir.string()};
    // A trial run tells "this machine cannot do it" (a skip) from "the
    // server failed" (a failure).
    {
      ServerProcess probe;
      std::vector<std::string> argv = prefix;
      argv.push_back("true");
      std::string why;
      ASSERT_TRUE(probe.Start(argv, dir / "probe.out", why)) << why;
      auto status = probe.WaitExit(10s);
      if (status != 0) {
        GTEST_SKIP() << "cannot bind-mount files in a private mount namespace here: "
                     << ReadWholeFile(dir / "probe.out");
      }
    }

    port = freePort();
    writeConfig();
    std::vector<std::string> argv = prefix;
    for (auto& a : commandLine(*program)) argv.push_back(a);
    std::string why;
    ASSERT_TRUE(server.Start(argv, dir / "server.out", why)) << why;
    for (int attempt = 0; attempt < 200 && !LoopbackListening(port); ++attempt) {
      ASSERT_TRUE(server.Running()) << programName() << " ended early:\n"
                                    << ReadWholeFile(dir / "server.out") << serverLog();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(LoopbackListening(port)) << programName() << " does not listen on " << port << ":\n"
                                 << ReadWholeFile(dir / "server.out") << serverLog();
  }

  void TearDown() override {
    server.Stop();
    if (HasFailure() && !dir.empty()) {
      std::cerr << "server output:\n" << ReadWholeFile(dir / "server.out") << serverLog();
    }
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  virtual std::string serverLog() const { return ""; }

  std::string config(const std::string& templateName,
                     const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = ReadWholeFile(supportDir + "/" + templateName);
    text = replaceAll(text, "@PORT@", std::to_string(port));
    text = replaceAll(text, "@DIR@", dir.string());
    for (const auto& [key, value] : values) text = replaceAll(text, key, value);
    return text;
  }

  ProxyServer proxyServer(ProxyServer::Kind kind, std::optional<std::string> user,
                          std::optional<std::string> password) const {
    ProxyServer s;
    s.kind = kind;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = std::move(user);
    s.password = std::move(password);
    return s;
  }

  // "scheme://user:password@127.0.0.1:port" with the parts that are given.
  std::string proxyURL(const std::string& scheme, const std::optional<std::string>& user,
                       const std::optional<std::string>& password) const {
    std::string credentials;
    if (user) credentials = *user + (password ? ":" + *password : "") + "@";
    return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port);
  }

  // Through ConnectToRelay with the given proxy variable, to the echo
  // server by the relay name: what came back, or "error: ...".
  std::string dialRelayByName(const std::string& proxy, bool secure, const std::string& host) {
    asio::io_context io;
    EchoServer echo(io);
    ProxySettings settings({.httpsProxy = secure ? proxy : "", .httpProxy = secure ? "" : proxy,
                            .noProxy = ""});
    auto dial = [&]() -> asio::awaitable<std::string> {
      auto socket = co_await ConnectToRelay(io.get_executor(), settings, secure, host, echo.port());
      if (!socket) co_return "error: " + socket.error().message;
      co_return co_await RoundTrip(*socket, "hello through " + std::string(programName()));
    };
    return RunBounded(io, dial()).value_or("did not finish");
  }

  // The handshake alone over a socket to the proxy, to the echo server on
  // 127.0.0.1 (which ConnectToRelay would reach directly).
  std::string tunnelToLoopback(ProxyServer proxy) {
    asio::io_context io;
    EchoServer echo(io);
    auto run = [&]() -> asio::awaitable<std::string> {
      tcp::socket socket(io);
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, useTuple);
      if (ec) co_return "connect: " + ec.message();
      MaybeError err;
      if (proxy.kind == ProxyServer::Kind::Socks5) {
        err = co_await Socks5Connect(socket, proxy, "127.0.0.1", echo.port());
      } else {
        err = co_await HttpConnect(socket, proxy, "127.0.0.1", echo.port());
      }
      if (err) co_return "error: " + err->message;
      co_return co_await RoundTrip(socket, "hello through " + std::string(programName()));
    };
    return RunBounded(io, run()).value_or("did not finish");
  }

  std::string expectedEcho() const { return "hello through " + std::string(programName()); }

  fs::path dir;
  std::uint16_t port = 0;
  ServerProcess server;
};

class Tinyproxy : public ProxyServerTest {
 protected:
  const char* programName() const override { return "tinyproxy"; }
  const char* package() const override { return "tinyproxy"; }
  std::vector<std::string> commandLine(const std::string& program) override {
    return {program, "-d", "-c", (dir / "tinyproxy.conf").string()};
  }
  std::string serverLog() const override { return ReadWholeFile(dir / "tinyproxy.log"); }
};

class TinyproxyWithAuth : public Tinyproxy {
 protected:
  void writeConfig() override {
    WriteWholeFile(dir / "tinyproxy.conf",
              config("tinyproxy.conf.in", {{"@AUTH@", "BasicAuth " + testUser + " " + testPassword}}));
  }
};

class TinyproxyOpen : public Tinyproxy {
 protected:
  void writeConfig() override {
    WriteWholeFile(dir / "tinyproxy.conf", config("tinyproxy.conf.in", {{"@AUTH@", ""}}));
  }
};

TEST_F(TinyproxyWithAuth, TunnelsToALoopbackServerWithCredentials) {
  EXPECT_EQ(tunnelToLoopback(proxyServer(ProxyServer::Kind::HttpConnect, testUser, testPassword)),
            expectedEcho());
}

TEST_F(TinyproxyWithAuth, ResolvesTheRelayNameForWsAndWss) {
  for (bool secure : {false, true}) {
    EXPECT_EQ(dialRelayByName(proxyURL("http", testUser, testPassword), secure, relayName),
              expectedEcho())
        << "secure=" << secure;
  }
}

TEST_F(TinyproxyWithAuth, MissingOrWrongCredentialsFailWithTheReasonPhrase) {
  struct Case {
    std::optional<std::string> user, password;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Proxy Authentication Required"},
      // Without a password no credentials are sent at all.
      {testUser, std::nullopt, "Proxy Authentication Required"},
      {testUser, "wrong-password", "Unauthorized"},
  };
  for (const auto& c : cases) {
    std::string got = dialRelayByName(proxyURL("http", c.user, c.password), false, relayName);
    EXPECT_EQ(got, "error: " + c.error);
    if (c.password) {
      EXPECT_EQ(got.find(*c.password), std::string::npos);
    }
  }
}

TEST_F(TinyproxyOpen, TunnelsWithoutCredentials) {
  EXPECT_EQ(tunnelToLoopback(proxyServer(ProxyServer::Kind::HttpConnect, std::nullopt, std::nullopt)),
            expectedEcho());
  EXPECT_EQ(dialRelayByName(proxyURL("http", std::nullopt, std::nullopt), true, relayName),
            expectedEcho());
}

class Dante : public ProxyServerTest {
 protected:
  const char* programName() const override { return "danted"; }
  const char* package() const override { return "dante-server"; }
  std::vector<std::string> commandLine(const std::string& program) override {
    return {program, "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string()};
  }
  std::string serverLog() const override { return ReadWholeFile(dir / "danted.log"); }
};

class DanteWithAuth : public Dante {
 protected:
  bool needsPasswordFiles() const override { return true; }
  void writeConfig() override {
    WriteWholeFile(dir / "danted.conf", config("danted.conf.in", {{"@METHOD@", "username"}}));
  }
};

class DanteOpen : public Dante {
 protected:
  void writeConfig() override {
    WriteWholeFile(dir / "danted.conf", config("danted.conf.in", {{"@METHOD@", "none"}}));
  }
};

TEST_F(DanteWithAuth, TunnelsToALoopbackServerWithCredentials) {
  EXPECT_EQ(tunnelToLoopback(proxyServer(ProxyServer::Kind::Socks5, testUser, testPassword)),
            expectedEcho());
}

TEST_F(DanteWithAuth, ResolvesTheRelayNameForWsAndWss) {
  for (bool secure : {false, true}) {
    EXPECT_EQ(dialRelayByName(proxyURL("socks5", testUser, testPassword), secure, relayName),
              expectedEcho())
        << "secure=" << secure;
  }
}

TEST_F(DanteWithAuth, FailuresHaveClearTexts) {
  struct Case {
    std::optional<std::string> user, password;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, relayName, "socks5: no acceptable authentication methods"},
      {testUser, "wrong-password", relayName, "socks5: username/password authentication failed"},
      {testUser, std::nullopt, relayName, "socks5: username/password authentication failed"},
      // A name the proxy cannot resolve.
      {testUser, testPassword, "nowhere.burrow.test", "socks5: host unreachable"},
  };
  for (const auto& c : cases) {
    std::string got = dialRelayByName(proxyURL("socks5", c.user, c.password), true, c.host);
    EXPECT_EQ(got, "error: " + c.error) << c.host;
    if (c.password) {
      EXPECT_EQ(got.find(*c.password), std::string::npos);
    }
  }
}

TEST_F(DanteOpen, TunnelsWithoutCredentials) {
  EXPECT_EQ(tunnelToLoopback(proxyServer(ProxyServer::Kind::Socks5, std::nullopt, std::nullopt)),
            expectedEcho());
  EXPECT_EQ(dialRelayByName(proxyURL("socks5", std::nullopt, std::nullopt), false, relayName),
            expectedEcho());
}

}  // namespace
}  // namespace burrow::net
