#pragma once
// The relay's network side: one public listener for agents and visitors,
// and the admin listener.
//
// Every accepted connection is a coroutine on the one io_context with a
// watchdog beside it: the connection moves a deadline forward as it goes
// (idle keep-alive, the rest of a head, body progress, write progress) and
// the watchdog closes the socket once the deadline passes, which ends
// whatever read or write was pending. A request that waits for its tunnel
// parks the deadline, since the exchange keeps its own.
//
// A request whose Host names no tunnel and whose target is /tunnel is the
// WebSocket endpoint for agents; the connection then becomes that agent's
// Tunnel for the rest of its life. Every other request is a visitor's: it is
// checked, routed by Host, passed down the tunnel as one HTTP_REQUEST and
// answered from the HTTP_RESPONSE.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "relay/access_log.hpp"
#include "relay/cluster_claims.hpp"
#include "relay/cluster_node.hpp"
#include "relay/header_map.hpp"
#include "relay/inspect_ring.hpp"
#include "relay/inspect_sessions.hpp"
#include "relay/metrics.hpp"
#include "relay/registry.hpp"
#include "relay/tokens.hpp"
#include "relay/tunnel.hpp"

namespace burrow::relay {

namespace server_detail {
struct TunnelAnswer;
}

struct ServerSettings {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8080;
  std::string adminHost = "127.0.0.1";
  std::optional<std::uint16_t> adminPort;  // none: no admin listener
  std::string baseDomain = "localhost";
  // Scheme, and ":port" or "", of the public URLs handed to agents; derived
  // from the listener when empty.
  std::string publicScheme;
  std::string publicPortSuffix;
  bool trustForwarded = false;
  std::size_t maxConnsPerAddress = 256;
  LogFormat logFormat = LogFormat::text;
  TunnelLimits tunnel;
  std::uint64_t maxBody = 50ull << 20;  // 52,428,800 bytes
  std::size_t maxHead = 32 * 1024;
  std::chrono::seconds headWithin{10};
  std::chrono::seconds idleKeepAlive{60};
  std::chrono::seconds bodyStall{30};   // no body bytes this long ends the request
  std::chrono::seconds writeStall{30};  // no write progress this long ends the connection
  // The request inspector on the admin listener; entriesPerTunnel 0 turns
  // it off. inspectOpen (a development relay) lets the page in without a
  // token.
  InspectLimits inspect;
  bool inspectOpen = false;
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

class Server {
 public:
  using LogSink = std::function<void(std::string_view line)>;

  Server(boost::asio::io_context& io, ServerSettings settings, TokenStore tokens,
         std::shared_ptr<boost::asio::ssl::context> tls, LogSink log);
  ~Server();

  // Binds the listeners; the ports are known afterwards (port 0 picks one).
  MaybeError Listen();
  std::uint16_t publicPort() const { return publicPort_; }
  std::uint16_t adminPort() const { return adminPort_; }
  bool tls() const { return tls_ != nullptr; }

  // Makes this relay a node of the cluster the link reaches; before Start.
  MaybeError JoinCluster(std::unique_ptr<ClusterLink> link);

  // Starts accepting on every listener.
  void Start();

  // A new token list from the token file (joined by the cluster's tokens on
  // a node of a cluster): tunnels whose token is gone or expired are closed.
  void ReloadTokens(TokenStore tokens);
  // A new certificate for connections accepted from now on.
  void ReloadTls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Closes the tunnels whose token expired by now.
  void CloseExpired();

  // Stops accepting, lets public requests in flight finish (at most grace),
  // then closes every tunnel with 1001 "going away".
  boost::asio::awaitable<void> Shutdown(std::chrono::seconds grace);

  const Metrics& metrics() const { return metrics_; }
  const TunnelRegistry& registry() const { return registry_; }
  const InspectStore& inspectStore() const { return inspect_; }

  // Bounds of the inspector's event streams.
  static constexpr std::size_t kStreamsPerSubdomain = 16;
  static constexpr std::size_t kStreamsTotal = 128;
  static constexpr std::size_t kReplaysPerTunnel = 4;

 private:
  struct Conn;
  boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, bool admin);
  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, bool admin);
  boost::asio::awaitable<void> serveRequests(Conn& conn);
  boost::asio::awaitable<void> watchdog(Conn& conn);
  // A visitor's request answered by the tunnel, which lives on this node
  // or (holder set) on another node of the cluster.
  boost::asio::awaitable<bool> visit(Conn& conn, struct RequestHead& head, std::string_view host,
                                     std::optional<std::string> body, std::string_view tunnelName,
                                     std::shared_ptr<Tunnel> tunnel, std::optional<claims::ClaimName> routed = {},
                                     std::string holder = {});
  // A request another node routed here for a tunnel of this node.
  boost::asio::awaitable<ExchangeResult> answerRouted(claims::ClaimName name, RoutedText request,
                                                      RouteOrigin origin);
  Tunnel* findLocal(const claims::ClaimName& name) const;
  // The inspector's entry for a request, from what reaches the tunnel;
  // nullopt when the inspector is off.
  std::optional<InspectEntry> captureRequest(const RouteOrigin& from, std::string method, std::string target,
                                             std::vector<Field> fields, std::string_view body) const;
  // Completes the entry with the answer and keeps it.
  void captureAnswer(InspectEntry entry, const TunnelIdentity& identity,
                     std::chrono::steady_clock::time_point startedAt, server_detail::TunnelAnswer& answer,
                     std::uint64_t bodySize);
  // The token file's records joined by the cluster's.
  void rebuildTokens();
  // One HTTP_REQUEST with the next id, the headers mapped for the agent and
  // the body in Base64 (unless inlineBody is false: a routed request
  // carries its body beside the message); for visitors and replays alike.
  tunnel::HTTPRequestMessage tunnelRequest(std::string method, std::string target,
                                           const std::vector<Field>& fields, const ForwardedFor& from,
                                           std::string_view body, bool inlineBody = true);
  // The end of every visitor's request: its metrics and its log line.
  void recordRequest(const std::string& client, const struct RequestHead& head, std::string_view host,
                     int status, std::chrono::steady_clock::time_point startedAt, std::uint64_t bytesIn,
                     std::uint64_t bytesOut, std::string_view tunnelName);
  // Checks a WebSocket upgrade and answers it (101, or 400 with a reason);
  // true when the connection is now a tunnel's.
  boost::asio::awaitable<bool> acceptUpgrade(Conn& conn, const struct RequestHead& head);
  boost::asio::awaitable<void> runTunnel(Conn& conn);
  boost::asio::awaitable<bool> answerAdmin(Conn& conn, const struct RequestHead& head, RequestParser& parser);

  // The inspector (inspect_http.cpp).
  struct InspectStream;
  boost::asio::awaitable<bool> answerInspect(Conn& conn, const struct RequestHead& head, RequestParser& parser);
  boost::asio::awaitable<bool> inspectEvents(Conn& conn, std::string sessionId, std::string subdomain,
                                             std::string head);
  boost::asio::awaitable<std::pair<int, std::string>> inspectReplay(const InspectSession& session,
                                                                    std::uint64_t id, std::string_view body);
  // The digest of the token that owns subdomain's traffic now: the live
  // tunnel's, else the ring's.
  std::optional<std::string> inspectOwner(std::string_view subdomain) const;
  // The session the request's cookie names, when it may see subdomain.
  std::optional<InspectSession> inspectSession(const struct RequestHead& head, std::string_view subdomain);
  // Keeps an exchange and tells the subdomain's event streams; its id.
  std::uint64_t recordInspect(const std::string& subdomain, const std::string& ownerDigest, InspectEntry entry);
  // A tunnel of this token took subdomain: another token's traffic and
  // sessions for it are dropped.
  void inspectOwnerIs(const std::string& subdomain, const std::string& ownerDigest);
  // Wakes the event streams of subdomain (all of them when empty); with
  // reset they tell their pages the ring was emptied and end.
  void wakeInspectStreams(std::string_view subdomain, bool reset = false);
  boost::asio::awaitable<Tunnel::RegisterOutcome> decideRegister(Tunnel& tunnel, tunnel::RegisterPayload payload);
  void noteReplacement(const std::string& subdomain);
  std::string publicUrl(std::string_view subdomain) const;
  void log(std::string line);

  boost::asio::io_context& io_;
  ServerSettings settings_;
  TokenStore tokens_;
  std::vector<TokenRecord> fileTokens_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  LogSink log_;
  Metrics metrics_;
  LocalRegistry registry_;

  boost::asio::ip::tcp::acceptor publicAcceptor_;
  boost::asio::ip::tcp::acceptor adminAcceptor_;
  std::uint16_t publicPort_ = 0;
  std::uint16_t adminPort_ = 0;

  bool stopping_ = false;
  std::uint64_t nextTunnelId_ = 0;
  // Starts at a random point: an agent may answer, on its new connection,
  // a request a relay that has since been restarted sent it, and the new
  // relay must not take that for one of its own.
  std::uint64_t nextRequestId_ = 0;
  std::size_t requestsInFlight_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Tunnel>> tunnels_;
  std::unordered_map<std::string, std::size_t> connsPerAddress_;

  // Two agents of one token that keep replacing each other on a name.
  struct Replacements {
    std::chrono::steady_clock::time_point windowStart;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point lastReport;
  };
  std::unordered_map<std::string, Replacements> replacements_;

  InspectStore inspect_;
  InspectSessions inspectSessions_;
  LoginThrottle loginThrottle_;
  std::vector<std::shared_ptr<InspectStream>> inspectStreams_;
  std::unordered_map<std::uint64_t, std::size_t> replaysInFlight_;  // by tunnel id

  std::unique_ptr<ClusterNode> cluster_;
};

}  // namespace burrow::relay
