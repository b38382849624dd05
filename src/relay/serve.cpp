/*
 * Runs the relay process. It gathers tokens, making a throwaway file for a development relay,
 * loads TLS, turns ServeOptions into ServerSettings, binds and starts a Server, prints a banner,
 * and then runs one io_context until it is stopped. Two coroutines share that context with the
 * server. A signal handler reloads tokens and the certificate on SIGHUP and drives a graceful
 * stop, then a forced one. A one-second poller reloads the token file when its stamp changes and
 * otherwise closes tunnels whose tokens have expired. The local flag stopping lets the poller end
 * once shutdown begins.
 */
#include "relay/serve.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "common/version.hpp"
#include "platform/console.hpp"
#include "relay/server.hpp"
#include "relay/token_commands.hpp"

namespace burrow::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// Makes awaited operations return an (error, value) tuple instead of throwing, so each loop below
// tests the error itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTokenFilePoll = std::chrono::seconds(1);

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<ssl::context>> loadTls(const ServeOptions& options) {
  // A null context means plain HTTP; the server checks for it before any handshake.
  if (options.tlsCert.empty()) return std::shared_ptr<ssl::context>();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  // Idle connections (most tunnels) hand their TLS record buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // The certificate chain and the key are loaded after the protocol options. Either failure names
  // its flag and path in the error returned, which lets a SIGHUP reload report the problem and
  // keep the old certificate.
  context->use_certificate_chain_file(options.tlsCert, ec);
  if (ec) return Error("--tls-cert " + options.tlsCert + ": " + ec.message());
  context->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
  if (ec) return Error("--tls-key " + options.tlsKey + ": " + ec.message());
  return context;
}

// What identifies one version of the token file on disk.
using FileStamp = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
// A missing or unreadable file yields a default-constructed stamp, so a token file that
// disappears, or appears again, also counts as a change.
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A development relay's token file: a fresh folder of its own, one token
// for any subdomain, printed at start.
Result<std::string> makeDevTokens(std::string& token) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's writable buffer is
  // passed to it.
  std::string folder = (std::filesystem::temp_directory_path() / "burrowlink-relay-dev-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return Error("cannot make a folder for the development token file");
  const std::string path = folder + "/tokens";
  TokenAddOptions add;
  add.tokens = path;
  add.user = "dev";
  add.plan = "dev";
  // The plain token goes back to the caller through token so the banner can print it; only the
  // record is saved to the file.
  auto made = MakeToken(add, nowUnix());
  if (!made) return made.error();
  if (auto err = SaveTokenFile(path, {made->record})) return *err;
  token = made->token;
  return path;
}

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

MaybeError RunServe(const ServeOptions& options) {
  std::string devToken;
  std::string tokensPath = options.tokens;
  // A file is made only for --dev without --tokens; a non-empty devToken later prints the token
  // and removes the folder when the relay stops.
  if (options.dev && tokensPath.empty()) {
    auto made = makeDevTokens(devToken);
    if (!made) return made.error();
    tokensPath = *made;
  }
  // A node of a cluster may take its tokens from the cluster alone.
  const bool tokenFile = !tokensPath.empty();
  // With no file, as for a cluster node that takes its tokens from the cluster, the server starts
  // with an empty store and adds the cluster's tokens when it joins.
  auto records = tokenFile ? LoadTokenFile(tokensPath) : Result<std::vector<TokenRecord>>(std::vector<TokenRecord>{});
  if (!records) return records.error();
  auto tls = loadTls(options);
  if (!tls) return tls.error();

  ServerSettings settings;
  auto listen = ParseHostPort(options.listen);
  if (!listen) return Error("--listen: invalid address " + options.listen);
  settings.listenHost = listen->host;
  settings.listenPort = listen->port;
  if (!options.admin.empty()) {
    auto admin = ParseHostPort(options.admin);
    if (!admin) return Error("--admin: invalid address " + options.admin);
    settings.adminHost = admin->host;
    settings.adminPort = admin->port;
  }
  settings.baseDomain = options.domain.empty() ? "localhost" : options.domain;
  if (!options.publicUrlBase.empty()) {
    // "scheme://host[:port]": the host part is the base domain's public
    // name; only the scheme and the port are taken from it.
    auto scheme = options.publicUrlBase.find("://");
    // For example, a base with scheme https, some host and port 8443 gives publicScheme "https"
    // and suffix ":8443". With no port, or when the last colon sits inside an IPv6 bracket, the
    // suffix stays empty. Server::Listen then leaves both as they are, because the scheme is
    // already set.
    settings.publicScheme = options.publicUrlBase.substr(0, scheme);
    std::string rest = options.publicUrlBase.substr(scheme + 3);
    auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      settings.publicPortSuffix = rest.substr(colon);
    }
  }
  settings.trustForwarded = options.trustForwarded;
  settings.maxConnsPerAddress = static_cast<std::size_t>(options.maxConnsPerIp);
  settings.logFormat = options.logFormat == "json" ? LogFormat::json : LogFormat::text;
  settings.tunnel.pingInterval = std::chrono::seconds(options.pingInterval);
  settings.tunnel.maxInFlight = static_cast<std::size_t>(options.maxInFlight);
  settings.tunnel.answerWithin = std::chrono::seconds(options.answerTimeout);
  settings.inspect.entriesPerTunnel = static_cast<std::size_t>(options.inspectEntries);
  settings.inspect.bodyBytes = static_cast<std::size_t>(options.inspectBodyKib) * 1024;
  // Shifting by 20 turns MiB into bytes, so 16 becomes 16777216.
  settings.inspect.bytesPerTunnel = static_cast<std::uint64_t>(options.inspectTunnelMib) << 20;
  settings.inspect.bytesTotal = static_cast<std::uint64_t>(options.inspectTotalMib) << 20;
  settings.inspectOpen = options.dev;

  // The concurrency hint of 1 matches the single thread that calls io.run. The lambdas below share
  // locals and server state from that one thread.
  asio::io_context io(1);
  Server server(io, settings, TokenStore(std::move(*records)), *tls,
                [](std::string_view line) { console::Out(line); });
  // Listen binds both ports, learning the real port when 0 was asked for, and settles the public
  // scheme and port. Only then does the cluster join, and only after that does accepting begin, so
  // the banner below can print the bound ports.
  if (auto err = server.Listen()) return err;
  if (!options.cluster.empty()) {
    ClusterLinkSettings cluster;
    cluster.url = options.cluster;
    cluster.node = options.node;
    cluster.claimTtl = std::chrono::seconds(options.claimTtl);
    auto link = ClusterLink::Open(io, cluster);
    if (!link) return link.error();
    if (auto err = server.JoinCluster(std::move(*link))) return err;
  }
  server.Start();

  const std::string scheme = server.tls() ? "https" : "http";
  const std::string wsScheme = server.tls() ? "wss" : "ws";
  const std::string port = std::to_string(server.publicPort());
  // Agents are told to dial localhost on a development relay, the base domain when the relay
  // listens on every interface, and otherwise the listen address itself.
  const std::string agentHost =
      options.dev ? "localhost" : (settings.listenHost == "0.0.0.0" || settings.listenHost == "::")
                                      ? settings.baseDomain
                                      : hostForUrl(settings.listenHost);
  std::string banner = "burrowlink-relay " + std::string(Version) + "\n";
  banner += "  Listening : " + hostForUrl(settings.listenHost) + ":" + port + " (" + scheme + ")\n";
  banner += "  Tunnels   : " + scheme + "://<subdomain>." + settings.baseDomain + ":" + port + "/\n";
  banner += "  Agents    : " + wsScheme + "://" + agentHost + ":" + port + "/tunnel\n";
  if (settings.adminPort) {
    const std::string admin = "http://" + hostForUrl(settings.adminHost) + ":" + std::to_string(server.adminPort());
    banner += "  Admin     : " + admin + "/metrics and /healthz\n";
    if (settings.inspect.entriesPerTunnel > 0) banner += "  Inspect   : " + admin + "/inspect/<subdomain>/\n";
  }
  banner += "  Tokens    : " + (tokenFile ? tokensPath : std::string("the cluster's")) + "\n";
  if (!options.cluster.empty()) banner += "  Cluster   : " + options.cluster + " as node " + options.node + "\n";
  if (!devToken.empty()) banner += "  Dev token : " + devToken + "\n";
  console::Out(banner);

  bool stopping = false;
  // Signals: SIGHUP re-reads the token file and the certificate; SIGINT and
  // SIGTERM shut down gracefully, and a second one ends at once.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // Does nothing on a cluster-only node; a file that fails to load is reported and leaves the
  // current tokens in force.
  auto reloadTokens = [&] {
    if (!tokenFile) return;
    auto fresh = LoadTokenFile(tokensPath);
    if (!fresh) {
      console::Out("token file not reloaded: " + fresh.error().message + "\n");
      return;
    }
    server.ReloadTokens(TokenStore(std::move(*fresh)));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, signal] = co_await signals.async_wait(kTuple);
          if (ec) co_return;
          if (signal == SIGHUP) {
            // A SIGHUP reloads the tokens first and then the certificate; either can fail on its
            // own without stopping the other or the relay.
            reloadTokens();
            auto fresh = loadTls(options);
            if (fresh) {
              server.ReloadTls(*fresh);
            } else {
              console::Out("certificate not reloaded: " + fresh.error().message + "\n");
            }
            continue;
          }
          // A second SIGINT or SIGTERM stops the context at once and abandons the graceful
          // shutdown still waiting in its own coroutine.
          if (stopping) {
            io.stop();
            co_return;
          }
          stopping = true;
          console::Out("shutting down: finishing requests in flight (up to " +
                       std::to_string(options.shutdownGrace) + " s)\n");
          // Shutdown runs in a coroutine of its own so that this loop keeps waiting for signals
          // and can still act on a second one during the grace period.
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                co_await server.Shutdown(std::chrono::seconds(options.shutdownGrace));
                io.stop();
              },
              asio::detached);
        }
      },
      asio::detached);

  // The token file is watched as well, so `token add` and `token revoke` on
  // this machine take effect without a signal; expiries are checked alike.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // On a cluster-only node tokensPath is empty, so stat fails every time and the stamp never
        // changes; each tick then only calls CloseExpired.
        FileStamp seen = stampOf(tokensPath);
        // stopping is checked after each one-second wait, so the poller ends at its first check
        // after shutdown begins.
        while (!stopping) {
          timer.expires_after(kTokenFilePoll);
          co_await timer.async_wait(kTuple);
          FileStamp now = stampOf(tokensPath);
          if (now != seen) {
            seen = now;
            // A reload also ends in CloseExpired through Server::ReloadTokens, so expiries are
            // checked on both branches.
            reloadTokens();
          } else {
            server.CloseExpired();
          }
        }
      },
      asio::detached);

  // Returns once io.stop is called, either after Shutdown finishes or on a second stop signal.
  io.run();
  // A development token file lives only as long as its relay.
  if (!devToken.empty()) {
    std::error_code ignored;
    // The parent is the folder mkdtemp made, so the token file and its folder go together; any
    // failure to remove them is ignored.
    std::filesystem::remove_all(std::filesystem::path(tokensPath).parent_path(), ignored);
  }
  console::Out("stopped\n");
  return std::nullopt;
}

}  // namespace burrow::relay
