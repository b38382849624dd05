// The whole relay dial through real proxies: tinyproxy (HTTP CONNECT) and
// dante (SOCKS5) started on loopback, a relay double behind them reached by
// a name that is neither localhost nor an address, TLS inside the tunnel,
// the WebSocket upgrade and a message each way; and the relay client's
// console through a proxy that refuses it or goes away.
//
// Two names are wired so that only the right route works. The proxies'
// private hosts file maps relay.burrow.test to 127.0.0.1 (the relay) and
// direct.burrow.test to ::1, where no relay listens; this process, in a
// private mount namespace of its own, sees the opposite. So a dial through
// the proxy reaches the relay only for relay.burrow.test, and a direct dial
// only for direct.burrow.test: a dial that took the wrong route fails
// instead of passing unnoticed, and no lookup ever leaves the machine.
//
// Without root, unshare or the proxy packages the tests skip, saying why.
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>

#include "agent/client_fixture.hpp"
#include "net/proxy_config.hpp"
#include "net/websocket.hpp"
#include "proxy_test_util.hpp"
#include "relay_double.hpp"
#include "test_ca.hpp"

namespace burrow::net {
namespace {

using namespace burrow::net::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSupportDir = BURROW_PROXY_SUPPORT_DIR;
const std::string kRelayName = "relay.burrow.test";    // reached through the proxy
const std::string kDirectName = "direct.burrow.test";  // reached directly

const std::string kProxyHosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + kRelayName +
                                "\n::1 " + kDirectName + "\n";
const std::string kOwnHosts = "127.0.0.1 localhost\n::1 localhost\n::1 " + kRelayName +
                              "\n127.0.0.1 " + kDirectName + "\n";

// Lays kOwnHosts and a resolv.conf naming 127.0.0.1 over the system's files
// for this process alone, before any test starts a thread: a new mount
// namespace covers only the thread that makes it and the threads it starts
// later.
class OwnHostsFile : public ::testing::Environment {
 public:
  // Empty once in place; otherwise why not.
  static const std::string& Missing() { return missing; }

  void SetUp() override { missing = enter(); }

  void TearDown() override {
    if (dir.empty()) return;
    ::umount2("/etc/hosts", MNT_DETACH);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

 private:
  std::string enter() {
    if (::geteuid() != 0) return "needs root: this process maps the test names in a private mount namespace";
    std::error_code ec;
    auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
    if (!ec && threads != 1) return "the test process already runs " + std::to_string(threads) + " threads";
    char pattern[] = "/tmp/burrow-names-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    dir = pattern;
    WriteWholeFile(dir / "hosts", kOwnHosts);
    WriteWholeFile(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot make a private mount namespace here: ") + std::strerror(errno);
    }
    // Private, so that nothing mounted here shows outside this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    for (const char* name : {"hosts", "resolv.conf"}) {
      std::string target = std::string("/etc/") + name;
      if (::mount((dir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind-mount " + target + ": " + std::strerror(errno);
      }
    }
    return "";
  }

  static inline std::string missing = "not set up";
  fs::path dir;
};

[[maybe_unused]] ::testing::Environment* const ownHostsFile =
    ::testing::AddGlobalTestEnvironment(new OwnHostsFile);

#define SKIP_WITHOUT_TEST_NAMES()                                              \
  do {                                                                         \
    const auto& missing = ::burrow::net::OwnHostsFile::Missing();            \
    if (!missing.empty()) GTEST_SKIP() << missing;                           \
  } while (0)

#define START_OR_SKIP(proxy)                       \
  do {                                             \
    auto started = (proxy).Start();                \
    if (started.skip) GTEST_SKIP() << started.why; \
    ASSERT_TRUE(started.ok) << started.why;        \
  } while (0)

// Trusts a fresh CA through SSL_CERT_FILE for as long as it lives.
class TrustedCa {
 public:
  TrustedCa() : file(ca.WriteCaFile()) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

  // A relay double serving wss with a certificate for these names alone,
  // or plain ws.
  std::unique_ptr<test::RelayDouble> Relay(bool secure,
                                           const std::vector<std::string>& dnsNames = {kRelayName,
                                                                                       kDirectName},
                                           const std::vector<std::string>& ipAddresses = {}) {
    test::RelayOptions options;
    if (secure) options.tls = ca.Issue(dnsNames, ipAddresses);
    return std::make_unique<test::RelayDouble>(options);
  }

 private:
  test::TestCa ca;
  std::string file;
};

ProxySettings Settings(const std::string& proxy, const std::string& noProxy = "") {
  return ProxySettings({.httpsProxy = proxy, .httpProxy = proxy, .noProxy = noProxy});
}

std::string RelayURL(const test::RelayDouble& relay, bool secure, const std::string& host) {
  return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(relay.port()) +
         "/tunnel";
}

// Dials url with settings and passes one message each way: "hello agent"
// when all went well, otherwise what went wrong ("error: " and the dial's
// error text when the dial failed).
std::string DialAndRoundTrip(const std::string& url, const ProxySettings& settings,
                             test::RelayDouble& relay) {
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto ws = co_await DialWithin(io.get_executor(), url, 20s, settings);
    if (!ws) co_return "error: " + ws.error().message;
    std::string_view hello[] = {"hello relay"};
    auto written = co_await ws.value()->WriteText(hello);
    if (written) co_return "write: " + written->message;
    // The relay double answers on its own thread; blocking here only holds
    // this side, whose message is already on its way.
    auto conn = relay.waitConnection(5s);
    if (!conn) co_return "the relay saw no upgraded connection";
    auto got = conn->nextText(5s);
    if (got != "hello relay") co_return "the relay got " + got.value_or("nothing");
    if (!conn->sendText("hello agent")) co_return "the relay could not send";
    auto back = co_await ws.value()->ReadMessage();
    ws.value()->CloseSocket();
    if (!back) co_return "read: " + back.error().message;
    co_return back.value();
  };
  return RunBounded(io, run(), 30s).value_or("did not finish");
}

struct ProxyCase {
  const char* name;
  RealProxy::Kind kind;
  bool withAuth;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ThroughRealProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ThroughRealProxy, WsAndWssRelaysByName) {
  SKIP_WITHOUT_TEST_NAMES();
  const auto& param = GetParam();
  RealProxy proxy(param.kind, param.withAuth, kProxyHosts, kSupportDir);
  START_OR_SKIP(proxy);
  ProxySettings settings =
      param.withAuth ? Settings(proxy.URL(RealProxy::kUser, RealProxy::kPassword))
                     : Settings(proxy.URL());
  TrustedCa ca;
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    // The certificate names the relay alone: verification succeeds only
    // with the relay's name, not the proxy's address.
    auto relay = ca.Relay(secure);
    EXPECT_EQ(DialAndRoundTrip(RelayURL(*relay, secure, kRelayName), settings, *relay),
              "hello agent")
        << proxy.Logs();
    EXPECT_EQ(relay->acceptedCount(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughRealProxy,
    ::testing::Values(ProxyCase{"TinyproxyWithCredentials", RealProxy::Kind::tinyproxy, true},
                      ProxyCase{"TinyproxyOpen", RealProxy::Kind::tinyproxy, false},
                      ProxyCase{"DanteWithCredentials", RealProxy::Kind::dante, true},
                      ProxyCase{"DanteOpen", RealProxy::Kind::dante, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST(ProxyRelayCredentials, RefusedDialsCarryTheProxysAnswer) {
  SKIP_WITHOUT_TEST_NAMES();
  RealProxy tinyproxy(RealProxy::Kind::tinyproxy, true, kProxyHosts, kSupportDir);
  START_OR_SKIP(tinyproxy);
  RealProxy dante(RealProxy::Kind::dante, true, kProxyHosts, kSupportDir);
  START_OR_SKIP(dante);
  TrustedCa ca;

  struct Case {
    const RealProxy& proxy;
    std::optional<std::string> user, password;
    bool secure;
    std::string error;
  };
  const std::string wrong = "not-the-pass-7";
  const Case cases[] = {
      // The reason phrase of a non-200 answer is the whole error, whatever
      // the status: tinyproxy answers 407 without credentials, 401 for a
      // wrong password. Without a password no credentials are sent at all.
      {tinyproxy, std::nullopt, std::nullopt, false, "Proxy Authentication Required"},
      {tinyproxy, RealProxy::kUser, std::nullopt, true, "Proxy Authentication Required"},
      {tinyproxy, RealProxy::kUser, wrong, false, "Unauthorized"},
      {tinyproxy, RealProxy::kUser, wrong, true, "Unauthorized"},
      {dante, std::nullopt, std::nullopt, true, "socks5: no acceptable authentication methods"},
      {dante, RealProxy::kUser, wrong, false, "socks5: username/password authentication failed"},
      {dante, RealProxy::kUser, wrong, true, "socks5: username/password authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.URL(c.user, c.password) + (c.secure ? " wss" : " ws"));
    auto relay = ca.Relay(c.secure);
    std::string got = DialAndRoundTrip(RelayURL(*relay, c.secure, kRelayName),
                                       Settings(c.proxy.URL(c.user, c.password)), *relay);
    EXPECT_EQ(got, "error: " + c.error);
    EXPECT_EQ(relay->acceptedCount(), 0);
  }
}

TEST(ProxyRelayNoProxy, ListedRelaysGoDirectAndOthersThroughTheProxy) {
  SKIP_WITHOUT_TEST_NAMES();
  RealProxy proxy(RealProxy::Kind::tinyproxy, false, kProxyHosts, kSupportDir);
  START_OR_SKIP(proxy);
  TrustedCa ca;
  for (bool secure : {false, true}) {
    auto relay = ca.Relay(secure);
    const std::string port = std::to_string(relay->port());
    struct Case {
      std::string noProxy;
      std::string host;  // kDirectName works only directly, kRelayName only proxied
    };
    const Case cases[] = {
        {kDirectName, kDirectName},
        {"elsewhere.test, .burrow.test", kDirectName},  // a domain suffix
        {"burrow.test:" + port, kDirectName},           // the domain with the relay's port
        {"*", kDirectName},
        // Not matching: another name, another port, a name that only ends alike.
        {kDirectName, kRelayName},
        {kRelayName + ":1", kRelayName},
        {"y.burrow.test", kRelayName},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE((secure ? "wss " : "ws ") + c.host + " with NO_PROXY=" + c.noProxy);
      EXPECT_EQ(DialAndRoundTrip(RelayURL(*relay, secure, c.host), Settings(proxy.URL(), c.noProxy),
                                 *relay),
                "hello agent");
    }
    EXPECT_EQ(relay->acceptedCount(), static_cast<int>(std::size(cases)));
  }
}

// Needs neither root nor a proxy: the proxy named is a port nobody listens
// on, so any dial that went there would fail.
TEST(ProxyRelayLoopback, LoopbackRelaysGoDirectWhateverTheProxy) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(ClosedPort());
  TrustedCa ca;
  for (const std::string& proxy : {"http://" + nowhere, "socks5://u:p@" + nowhere}) {
    for (bool secure : {false, true}) {
      auto relay = ca.Relay(secure, {"localhost"}, {"127.0.0.1"});
      for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(proxy + " " + RelayURL(*relay, secure, host));
        EXPECT_EQ(DialAndRoundTrip(RelayURL(*relay, secure, host), Settings(proxy), *relay),
                  "hello agent");
      }
    }
  }
  // The same settings do send other relays to that proxy, and fail there.
  // This needs the test names, so that a dial that wrongly went direct
  // would find its address in our hosts file, never through DNS.
  if (OwnHostsFile::Missing().empty()) {
    auto relay = ca.Relay(false);
    std::string got =
        DialAndRoundTrip(RelayURL(*relay, false, kDirectName), Settings("http://" + nowhere), *relay);
    EXPECT_EQ(got, "error: proxy: connect " + nowhere + ": Connection refused");
    EXPECT_EQ(relay->acceptedCount(), 0);
  }
}

}  // namespace
}  // namespace burrow::net

namespace burrow::agent {
namespace {

using net::testing::RealProxy;

// The relay client with its proxy from the environment. The client reads
// the proxy variables once per process, at its first dial: each case sets
// them before that, and relies on running in a process of its own (as ctest
// runs every case).
class ProxiedClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }

  void TearDown() override {
    ClientTest::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }

  // True when the settings this process uses are the environment as set
  // now, i.e. nothing read them before.
  static bool environmentTakesEffect(bool secure, std::uint16_t proxyPort) {
    auto proxy = net::ProxySettingsFromEnvironment().ProxyFor(secure, net::kRelayName, 443);
    return proxy && *proxy && (*proxy)->port == proxyPort;
  }
};

#define SKIP_UNLESS_ENVIRONMENT_TAKES_EFFECT(secure, port)                                   \
  do {                                                                                        \
    if (!environmentTakesEffect(secure, port))                                                \
      GTEST_SKIP() << "the proxy variables were read earlier in this process; run this case " \
                      "in a process of its own (ctest does)";                                 \
  } while (0)

TEST_F(ProxiedClientTest, WrongPasswordFailsWithTheReasonPhrase) {
  SKIP_WITHOUT_TEST_NAMES();
  RealProxy proxy(RealProxy::Kind::tinyproxy, true, net::kProxyHosts, net::kSupportDir);
  START_OR_SKIP(proxy);
  test::TestCa ca;
  std::string caFile = ca.WriteCaFile();
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  test::RelayDouble relay(test::RelayOptions{ca.Issue({net::kRelayName}, {})});
  // The lower-case name serves when the upper-case one is absent.
  const std::string password = "not-the-pass-7";
  ::setenv("https_proxy", proxy.URL(RealProxy::kUser, password).c_str(), 1);
  SKIP_UNLESS_ENVIRONMENT_TAKES_EFFECT(true, proxy.Port());

  start(config(relay.url(net::kRelayName, "/tunnel")));
  ASSERT_TRUE(out.waitFor("[Agent] Connection failed: dial failed: Unauthorized\n"
                          "[Agent] Reconnecting in 1s... (attempt 2)\n",
                          15s))
      << out.text();
  EXPECT_EQ(out.text().find(password), std::string::npos);
  EXPECT_EQ(err.text().find(password), std::string::npos);
  EXPECT_EQ(relay.acceptedCount(), 0);
}

TEST_F(ProxiedClientTest, ProxyGoingAwayFailsTheNextDialAndBacksOff) {
  SKIP_WITHOUT_TEST_NAMES();
  RealProxy proxy(RealProxy::Kind::tinyproxy, true, net::kProxyHosts, net::kSupportDir);
  START_OR_SKIP(proxy);
  test::RelayDouble relay;
  ::setenv("HTTP_PROXY", proxy.URL(RealProxy::kUser, RealProxy::kPassword).c_str(), 1);
  SKIP_UNLESS_ENVIRONMENT_TAKES_EFFECT(false, proxy.Port());

  const std::string url = relay.url(net::kRelayName, "/tunnel");
  start(config(url));
  auto conn = goLive(relay);
  ASSERT_TRUE(conn) << out.text() << proxy.Logs();

  // The proxy stops, which ends the tunnel, and the relay drops its end too.
  proxy.Stop();
  conn->dropTcp();
  ASSERT_TRUE(out.waitFor("[Agent] Reconnecting in 2s... (attempt 3)\n", 15s)) << out.text();
  // The next dial fails at the proxy's address, and the back-off goes on.
  std::string text = out.text();
  EXPECT_NE(text.find("[Agent] Disconnected — reconnecting...\n"
                      "[Agent] Reconnecting in 1s... (attempt 2)\n"
                      "[Agent] Connecting to " + url + "...\n"
                      "[Agent] Connection failed: dial failed: proxy: connect 127.0.0.1:" +
                      std::to_string(proxy.Port()) + ": Connection refused\n"
                      "[Agent] Reconnecting in 2s... (attempt 3)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(RealProxy::kPassword), std::string::npos);
  EXPECT_EQ(relay.acceptedCount(), 1);
}

}  // namespace
}  // namespace burrow::agent
