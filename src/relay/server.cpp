/*
 * Runs the relay's listeners and connections on one io_context. Each accepted connection is
 * counted per client address, may pass a TLS handshake, and then serves HTTP requests under a
 * watchdog deadline. Admin connections answer metrics, health and the inspector. Public
 * connections either upgrade at /tunnel into a long-lived Tunnel, or have each visitor request
 * checked, routed by host to a live local tunnel or to the cluster node that holds it, exchanged,
 * answered and logged. Tunnels are owned by id in tunnels_ and found by name through registry_.
 * tokens_ is rebuilt from the file's records and the cluster's, and each rebuild closes tunnels
 * whose token is gone or expired.
 */
#include "relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/rand.h>
#include <algorithm>
#include <utility>

#include "common/base64.hpp"
#include "net/byte_stream.hpp"
#include "relay/error_page.hpp"
#include "relay/header_map.hpp"
#include "relay/host_route.hpp"
#include "relay/http_syntax.hpp"
#include "relay/register_decision.hpp"
#include "relay/request_checks.hpp"
#include "relay/server_conn.hpp"
#include "tunnel/ws_upgrade.hpp"

namespace burrow::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace server_detail;
using asio::ip::tcp;

namespace {

constexpr auto kTlsHandshakeWithin = std::chrono::seconds(10);

// The size of what a padded Base64 text decodes to.
std::size_t DecodedSize(std::string_view base64) {
  // Every 4 characters carry 3 bytes and each trailing '=' removes one, so a 12-character text
  // ending in "==" decodes to 9 - 2 = 7 bytes; the input is taken to be padded to a multiple of 4.
  std::size_t n = base64.size() / 4 * 3;
  if (base64.ends_with("==")) return n - 2;
  if (base64.ends_with("=")) return n - 1;
  return n;
}

}  // namespace

Server::Server(asio::io_context& io, ServerSettings settings, TokenStore tokens,
               std::shared_ptr<asio::ssl::context> tls, LogSink log)
    : io_(io),
      settings_(std::move(settings)),
      tokens_(std::move(tokens)),
      tls_(std::move(tls)),
      log_(std::move(log)),
      publicAcceptor_(io),
      adminAcceptor_(io),
      inspect_(settings_.inspect) {
  // 48 bits keep the ids short; two relays' ranges meet only by a chance
  // far below one in a billion.
  unsigned char bytes[6] = {};
  (void)RAND_bytes(bytes, sizeof bytes);
  // Six random bytes, high byte first, make a 48-bit starting request id; later ids count up from
  // it.
  for (unsigned char b : bytes) nextRequestId_ = nextRequestId_ << 8 | b;
  // The file's records are kept apart from tokens_ so that rebuildTokens can merge the cluster's
  // tokens into them again after each change.
  fileTokens_ = tokens_.records();
}

Server::~Server() = default;

MaybeError Server::JoinCluster(std::unique_ptr<ClusterLink> link) {
  ClusterNode::Hooks hooks;
  hooks.answer = [this](claims::ClaimName name, RoutedText request, RouteOrigin origin) {
    return answerRouted(std::move(name), std::move(request), std::move(origin));
  };
  // The cluster asks whether this node holds a name; only a live local tunnel counts, through
  // findLocal.
  hooks.holds = [this](const claims::ClaimName& name) { return findLocal(name) != nullptr; };
  hooks.claimLost = [this](std::uint64_t tunnelId) {
    auto it = tunnels_.find(tunnelId);
    // When a claim is taken over elsewhere, the local tunnel that held it is closed if it still
    // exists.
    if (it != tunnels_.end()) it->second->Close(1008, "replaced by a newer connection with the same token");
  };
  hooks.tokensChanged = [this] { rebuildTokens(); };
  ClusterNode::Limits limits;
  limits.answerWithin = settings_.tunnel.answerWithin;
  limits.maxText = settings_.tunnel.maxMessage;
  cluster_ = std::make_unique<ClusterNode>(io_, std::move(link), metrics_, limits, std::move(hooks));
  if (auto err = cluster_->Start()) return err;
  // Merges the cluster's tokens into tokens_ straight away, once the node has started.
  rebuildTokens();
  return std::nullopt;
}

Tunnel* Server::findLocal(const claims::ClaimName& name) const {
  Tunnel* t = name.kind == claims::ClaimName::Kind::Subdomain ? registry_.FindSubdomain(name.name)
                                                               : registry_.FindDomain(name.name);
  // A tunnel still in the registry but no longer live counts as absent, so visitor routing and the
  // cluster's holds check pass it by.
  return t && t->live() ? t : nullptr;
}

MaybeError Server::Listen() {
  auto bind = [](tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                 std::string_view what) -> Result<std::uint16_t> {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error(std::string(what) + ": invalid address " + host);
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted relay bind a port that connections in TIME_WAIT still hold.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error(std::string(what) + ": cannot listen on " + host + ":" + std::to_string(port) +
                   ": " + ec.message());
    }
    // The bound port is returned, so a requested port 0 comes back as the port the system chose.
    return acceptor.local_endpoint().port();
  };
  auto pub = bind(publicAcceptor_, settings_.listenHost, settings_.listenPort, "listen");
  if (!pub) return pub.error();
  publicPort_ = *pub;
  if (settings_.adminPort) {
    auto adm = bind(adminAcceptor_, settings_.adminHost, *settings_.adminPort, "admin");
    if (!adm) return adm.error();
    adminPort_ = *adm;
  }
  // This applies only without --public-url. The scheme follows TLS, and the port is left out when
  // it is the scheme's standard one: TLS on 443 gives "", while plain HTTP on 8080 gives ":8080".
  if (settings_.publicScheme.empty()) {
    settings_.publicScheme = tls_ ? "https" : "http";
    const std::uint16_t standard = tls_ ? 443 : 80;
    settings_.publicPortSuffix = publicPort_ == standard ? "" : ":" + std::to_string(publicPort_);
  }
  return std::nullopt;
}

void Server::Start() {
  asio::co_spawn(io_, acceptLoop(publicAcceptor_, false), asio::detached);
  // The admin acceptor is open only when Listen bound it.
  if (adminAcceptor_.is_open()) asio::co_spawn(io_, acceptLoop(adminAcceptor_, true), asio::detached);
}

asio::awaitable<void> Server::acceptLoop(tcp::acceptor& acceptor, bool admin) {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // Shutdown closes the acceptors, which ends this loop; any other accept error keeps it going
      // after the pause.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: back off a little rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(io_, serveConnection(std::move(socket), admin), asio::detached);
  }
}

asio::awaitable<void> Server::serveConnection(tcp::socket socket, bool admin) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string peer = remote.address().to_string();
  // operator[] creates a zero entry for a new address. That entry is erased on refusal while still
  // zero, so a refused address leaves no entry behind.
  std::size_t& count = connsPerAddress_[peer];
  // Admin connections are counted but never refused by the per-address limit.
  if (!admin && count >= settings_.maxConnsPerAddress) {
    if (count == 0) connsPerAddress_.erase(peer);
    co_return;  // the socket closes as it goes out of scope
  }
  ++count;
  metrics_.connectionOpened();
  socket.set_option(tcp::no_delay(true), ec);

  Conn conn;
  conn.peer = peer;
  conn.admin = admin;
  if (tls_ && !admin) {
    conn.tls = true;
    asio::steady_timer limit(io_, kTlsHandshakeWithin);
    // The handshake races a 10-second timer, and whichever finishes first cancels the other. Only
    // a finished, successful handshake sets conn.stream, so a slow or failed one leaves it empty
    // and the socket is simply closed.
    auto result = co_await (net::AcceptTls(std::move(socket), tls_) || limit.async_wait(kTuple));
    if (result.index() == 0) {
      auto& accepted = std::get<0>(result);
      if (accepted) conn.stream = std::move(*accepted);
    }
  } else {
    conn.stream = net::MakePlainStream(std::move(socket));
  }
  // The request loop runs against the watchdog. When the watchdog closes the stream at its
  // deadline, the loop's reads fail; when the loop ends first, the watchdog is cancelled.
  if (conn.stream) co_await (serveRequests(conn) || watchdog(conn));
  // The watchdog's timer lived in its coroutine frame, which is gone now, so no pointer to it may
  // remain.
  conn.watchdogTimer = nullptr;
  // The HTTP side's frames and parser are gone by now: a tunnel, which may
  // idle for days, keeps only what it needs.
  if (conn.upgraded && conn.stream) co_await runTunnel(conn);
  // runTunnel moves conn.stream into the Tunnel, so this close is for connections that stayed
  // HTTP.
  if (conn.stream) conn.stream->Close();

  metrics_.connectionClosed();
  auto it = connsPerAddress_.find(peer);
  // The count drops on every path that raised it, and the entry goes at zero, so the map holds
  // only addresses with open connections.
  if (it != connsPerAddress_.end() && --it->second == 0) connsPerAddress_.erase(it);
}

asio::awaitable<void> Server::watchdog(Conn& conn) {
  asio::steady_timer timer(io_);
  conn.watchdogTimer = &timer;
  for (;;) {
    timer.expires_at(conn.deadline);
    co_await timer.async_wait(kTuple);
    // A wait can end before the deadline, for instance when it is cancelled; the loop then re-arms
    // to the current conn.deadline instead of closing the stream.
    if (conn.deadline <= Clock::now()) {
      if (conn.stream) conn.stream->Close();
      conn.watchdogTimer = nullptr;
      co_return;
    }
  }
}

namespace {

// What reading one request head found.
enum class HeadResult { ok, closed, tooLarge, malformed };

}  // namespace

asio::awaitable<void> Server::serveRequests(Conn& conn) {
  for (;;) {
    // A fresh parser is made for each request, so nothing of the previous parse carries over;
    // bytes already read stay in conn's buffer.
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.maxHead));
    // No body limit while the head is read: Beast would fail a declared
    // length over it as it finishes the head, which reads as a malformed
    // request; the head checks answer it with 413 instead. The limit is set
    // before any body byte is parsed.
    parser.body_limit(boost::none);
    // With eager off, put stops once the head is complete, so head.raw holds the head bytes alone
    // and the body is left for readBody.
    parser.eager(false);

    // The head: idle time first, then a bound on the rest of it.
    conn.setDeadline(Clock::now() + settings_.idleKeepAlive);
    RequestHead head;
    HeadResult result = HeadResult::ok;
    // Bytes left over from the previous request, sent pipelined behind it, mean this head has
    // already started.
    bool started = conn.begin != conn.end;
    if (started) conn.setDeadline(Clock::now() + settings_.headWithin);
    while (!parser.is_header_done()) {
      if (conn.begin == conn.end) {
        if (!co_await conn.readMore()) {
          result = HeadResult::closed;
          break;
        }
        if (!started) {
          started = true;
          conn.setDeadline(Clock::now() + settings_.headWithin);
        }
      }
      boost::system::error_code ec;
      std::string_view data = conn.unparsed();
      std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
      // Only the bytes the parser consumed are kept, so head.raw ends exactly at the blank line
      // even when the buffer holds more.
      head.raw.append(data.substr(0, used));
      conn.begin += used;
      if (ec == http::error::need_more) {
        // need_more with nothing consumed means the buffered bytes hold an incomplete line, so
        // more must be read before put can go on; when some bytes were consumed, the loop tries
        // again with the rest.
        if (used == 0 && !co_await conn.readMore()) {
          result = HeadResult::closed;
          break;
        }
        continue;
      }
      if (ec) {
        // A head over header_limit is answered with 431; every other parse error gets 400.
        result = ec == http::error::header_limit ? HeadResult::tooLarge : HeadResult::malformed;
        break;
      }
    }
    // A visitor that closes between heads or partway through one gets no answer and no log line.
    if (result == HeadResult::closed) co_return;
    // Beast holds the start line and the header lines to its limit each on
    // their own when they come in one piece, so a head of nearly twice the
    // limit could pass; the head as a whole is held to it here.
    if (result == HeadResult::ok && head.raw.size() > settings_.maxHead) result = HeadResult::tooLarge;

    const auto startedAt = Clock::now();
    // The relay's own answer, after which the connection ends; the bytes
    // written, for the log.
    auto reply = [&](int status, std::string_view title, std::string detail) -> asio::awaitable<std::uint64_t> {
      std::string page = ErrorPage(status, title, detail);
      std::string text = responseHead(status, {kHtml}, page.size(), true);
      co_await conn.write(text, page, settings_.writeStall);
      co_return text.size() + page.size();
    };
    if (result == HeadResult::tooLarge) {
      co_await reply(431, "Request header fields too large", "The request head passes the relay's limit.");
      co_return;
    }
    if (result == HeadResult::malformed) {
      co_await reply(400, "Bad request", "The request could not be read as HTTP/1.1.");
      co_return;
    }

    const auto& msg = parser.get();
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version();
    head.keepAlive = msg.keep_alive();
    for (const auto& field : msg) head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));

    // Admin connections skip host routing and the head checks; answerAdmin says whether the
    // connection may carry another request.
    if (conn.admin) {
      if (!co_await answerAdmin(conn, head, parser)) co_return;
      continue;
    }

    const std::string host = NormalizeHost(headerValue(head.fields, "host"));
    const Route route = RouteHost(host, settings_.baseDomain);
    HeadCheck check = CheckRequestHead(head.raw, head.fields, settings_.maxBody);
    // The tunnel endpoint is /tunnel on the relay's own host (Route::Kind::relay); on a tunnel's
    // host the same path goes to the tunnel like any other.
    const bool tunnelEndpoint = route.kind == Route::Kind::relay && targetPath(head.target) == "/tunnel";
    // An agent's upgrade carries an Upgrade header, which CheckRequestHead answers with 501.
    // Because 501 is decided only after every 400 check, a 501 here still means an otherwise sound
    // head. Any other refusal falls through to the visitor path and is answered as an error.
    if (tunnelEndpoint && (check.status == 0 || check.status == 501)) {
      conn.upgraded = co_await acceptUpgrade(conn, head);
      co_return;
    }

    // A visitor's request: from here every path ends in recordRequest.
    metrics_.requestStarted();
    std::shared_ptr<Tunnel> tunnel;
    std::string tunnelName;
    // Set when the tunnel lives on another node of the cluster.
    std::optional<claims::ClaimName> routed;
    std::string holder;
    // Shutdown turns only otherwise acceptable requests into 503, so a malformed request still
    // gets its own status.
    if (check.status == 0 && stopping_) check = {503, "The relay is shutting down; try again in a moment."};
    if (check.status == 0) {
      const claims::ClaimName name{route.kind == Route::Kind::customDomain ? claims::ClaimName::Kind::Domain
                                                                           : claims::ClaimName::Kind::Subdomain,
                                   route.name};
      // The relay's own host never names a tunnel; a custom domain is looked up as a Domain claim,
      // and every other host as a subdomain.
      Tunnel* found = route.kind == Route::Kind::relay ? nullptr : findLocal(name);
      std::optional<std::string> elsewhere;
      if (!found && route.kind != Route::Kind::relay && cluster_) elsewhere = cluster_->HolderElsewhere(name);
      if (found) {
        // The shared_ptr from tunnels_ keeps the Tunnel alive through the body read and the
        // exchange, even if the tunnel closes meanwhile.
        tunnel = tunnels_.at(found->id());
        tunnelName = route.name;
      } else if (route.kind == Route::Kind::relay) {
        check = {404, "This is a tunnel relay; agents connect at /tunnel."};
      } else if (elsewhere) {
        routed = name;
        holder = std::move(*elsewhere);
        tunnelName = route.name;
      } else {
        // A visit to a subdomain with no live tunnel on this node or any other gets a 404 that
        // names the host.
        check = {404, "No tunnel is live for " + (host.empty() ? std::string("this host") : host) + "."};
      }
    }
    if (check.status != 0) {
      const char* title = check.status == 404   ? "Tunnel not found"
                          : check.status == 503 ? "Relay stopping"
                                                : "Request refused";
      const std::uint64_t out = co_await reply(check.status, title, check.reason);
      recordRequest(conn.peer, head, host, check.status, startedAt, head.raw.size(), out, "");
      co_return;
    }

    // The body, read whole before anything goes down the tunnel.
    ++requestsInFlight_;
    std::optional<std::string> body;
    // This is checked before readBody. A parser already done after the head means there is no
    // body, and body then stays nullopt instead of an empty string.
    const bool hasBody = !parser.is_done();
    const BodyRead read = co_await conn.readBody(parser, head, settings_.maxBody, settings_.bodyStall,
                                                 settings_.writeStall);
    if (read != BodyRead::ok) {
      --requestsInFlight_;
      std::uint64_t out = 0;
      if (read == BodyRead::tooLarge) {
        out = co_await reply(413, "Request body too large",
                             "The body passes the relay's limit of " + std::to_string(settings_.maxBody) + " bytes.");
      } else if (read == BodyRead::malformed) {
        out = co_await reply(400, "Bad request", "The request body could not be read.");
      }
      // A visitor that went away mid-body is counted as a bad request.
      recordRequest(conn.peer, head, host, read == BodyRead::tooLarge ? 413 : 400, startedAt, head.raw.size(),
                    out, tunnelName);
      co_return;
    }
    if (hasBody) body = std::move(parser.get().body());
    // visit returns false when the connection must end: on a failed write, without keep-alive,
    // during shutdown, or after an answer the relay made itself.
    if (!co_await visit(conn, head, host, std::move(body), tunnelName, std::move(tunnel), std::move(routed),
                        std::move(holder))) {
      co_return;
    }
  }
}

// Turns an exchange's outcome into the status, fields and body to send, choosing relay error pages
// for busy, ended, timed-out or malformed answers.
TunnelAnswer server_detail::AnswerOf(ExchangeResult& result, bool headRequest, std::chrono::seconds answerWithin) {
  TunnelAnswer a;
  switch (result.kind) {
    case ExchangeResult::Kind::answered: {
      const auto& r = result.response;
      // Statuses outside 200–599, such as 101 or 0, are not passed on and become 502.
      if (r.Status < 200 || r.Status > 599) {
        a.status = 502;
        a.title = "Bad gateway";
        a.detail = "The tunnel's answer was malformed.";
        break;
      }
      // A routed answer may carry its body raw in rawBody; otherwise the message's Base64 body is
      // decoded, and a body that fails to decode becomes 502.
      if (result.rawBody) {
        a.body = std::move(*result.rawBody);
      } else if (r.Body) {
        auto decoded = Base64Decode(*r.Body);
        if (!decoded) {
          a.status = 502;
          a.title = "Bad gateway";
          a.detail = "The tunnel's answer body was malformed.";
          break;
        }
        a.body = std::move(*decoded);
      }
      a.status = static_cast<int>(r.Status);
      a.fields = MapResponseHeaders(r.Headers, headRequest);
      break;
    }
    case ExchangeResult::Kind::busy:
      a.status = 503;
      a.title = "Tunnel busy";
      a.detail = "Too many requests are waiting for this tunnel; try again shortly.";
      break;
    case ExchangeResult::Kind::ended:
      a.status = 502;
      a.title = "Tunnel closed";
      a.detail = "The tunnel ended before it answered.";
      break;
    case ExchangeResult::Kind::timedOut:
      a.status = 504;
      a.title = "Gateway timeout";
      a.detail = "The tunnel did not answer within " + std::to_string(answerWithin.count()) + " s.";
      break;
  }
  // When ours() holds, the relay's own error page replaces any body and fields.
  if (a.ours()) {
    a.body = ErrorPage(a.status, a.title, a.detail);
    a.fields = {kHtml};
  }
  // HEAD, 204 and 304 answers leave here with an empty body, whatever the local server sent.
  if (headRequest || a.status == 204 || a.status == 304) a.body.clear();
  return a;
}

// Forwards one checked visitor request, to the local tunnel or through the cluster, writes the
// answer, and returns whether the connection may take another request.
asio::awaitable<bool> Server::visit(Conn& conn, RequestHead& head, std::string_view host,
                                    std::optional<std::string> body, std::string_view tunnelName,
                                    std::shared_ptr<Tunnel> tunnel, std::optional<claims::ClaimName> routed,
                                    std::string holder) {
  const auto startedAt = Clock::now();
  // Bytes in are counted before the body is moved away.
  const std::uint64_t bytesIn = head.raw.size() + (body ? body->size() : 0);
  const std::string scheme = conn.tls ? "https" : "http";

  // What the inspector keeps of the request, taken before the body goes to
  // Base64; nothing at all when it is off. A routed request is kept by the
  // node that holds its tunnel, where the tunnel's inspector is.
  std::optional<InspectEntry> capture;
  if (!routed) {
    capture = captureRequest({conn.peer, scheme, headerValue(head.fields, "host")}, head.method,
                             originForm(head.target), head.fields, body ? std::string_view(*body) : std::string_view());
  }

  tunnel::HTTPRequestMessage request =
      tunnelRequest(head.method, originForm(head.target), head.fields,
                    ForwardedFor{conn.peer, scheme, headerValue(head.fields, "host")},
                    body ? std::string_view(*body) : std::string_view(), !routed);
  // A routed request's body travels as it is, beside the message.
  std::string rawBody;
  // A routed body travels beside the message and is not encoded; body is released before the long
  // wait in either case.
  if (routed && body) rawBody = std::move(*body);
  body.reset();

  // The exchange keeps its own deadline.
  conn.setDeadline(kNever);
  // Only a captured exchange needs the identity, and a capture happens only for a local tunnel, so
  // tunnel is non-null whenever it is read here.
  const TunnelIdentity identity = capture ? tunnel->identity() : TunnelIdentity{};
  TunnelAnswer answer;
  if (routed) {
    RouteOrigin origin{conn.peer, scheme, headerValue(head.fields, "host")};
    RoutedText text{tunnel::Serialize(request), std::move(rawBody)};
    RouteOutcome outcome =
        co_await cluster_->Route(std::move(holder), std::move(*routed), std::move(text), std::move(origin));
    if (outcome.result) {
      answer = AnswerOf(*outcome.result, head.method == "HEAD", settings_.tunnel.answerWithin);
    } else {
      // When routing itself fails and no ExchangeResult comes back, the cluster's status and text
      // become a relay error page, left out for HEAD.
      answer.status = outcome.status;
      answer.title = outcome.title;
      answer.detail = outcome.detail;
      answer.fields = {kHtml};
      if (head.method != "HEAD") answer.body = ErrorPage(answer.status, answer.title, answer.detail);
    }
  } else {
    ExchangeResult result = co_await tunnel->Exchange(std::move(request));
    // Dropping the reference right after the exchange means a closed tunnel is not kept alive
    // while a slow visitor reads the answer.
    tunnel.reset();
    answer = AnswerOf(result, head.method == "HEAD", settings_.tunnel.answerWithin);
  }

  // Relay-made answers and shutdown close the connection after the write; otherwise the visitor's
  // keep-alive is honoured.
  const bool keep = head.keepAlive && !stopping_ && !answer.ours();
  const bool noBody = head.method == "HEAD" || answer.status == 204 || answer.status == 304;
  const std::string text =
      responseHead(answer.status, answer.fields, noBody ? std::nullopt : std::optional(answer.body.size()), !keep);
  const bool written = co_await conn.write(text, answer.body, settings_.writeStall);

  // The count drops only after the write, so Shutdown's grace period also covers sending the
  // answer.
  --requestsInFlight_;
  recordRequest(conn.peer, head, host, answer.status, startedAt, bytesIn, text.size() + answer.body.size(),
                tunnelName);
  if (capture) {
    // bodySize is the length of the whole answer body, while captureAnswer keeps at most bodyBytes
    // of it.
    const std::uint64_t bodySize = answer.body.size();
    captureAnswer(std::move(*capture), identity, startedAt, answer, bodySize);
  }
  co_return written && keep;
}

std::optional<InspectEntry> Server::captureRequest(const RouteOrigin& from, std::string method, std::string target,
                                                   std::vector<Field> fields, std::string_view body) const {
  // With the inspector off nothing is copied, and callers then skip captureAnswer as well.
  if (!inspect_.enabled()) return std::nullopt;
  InspectEntry entry;
  entry.unixMillis = unixMillisNow();
  entry.client = from.client;
  entry.scheme = from.scheme;
  entry.host = from.host;
  entry.method = std::move(method);
  entry.target = std::move(target);
  entry.request.fields = std::move(fields);
  // At most bodyBytes of the body are kept, while bodySize records the full length: a 1000-byte
  // body with a 256-byte limit keeps 256 bytes and reports 1000.
  entry.request.body = std::string(body.substr(0, inspect_.limits().bodyBytes));
  entry.request.bodySize = body.size();
  return entry;
}

void Server::captureAnswer(InspectEntry entry, const TunnelIdentity& identity, Clock::time_point startedAt,
                           TunnelAnswer& answer, std::uint64_t bodySize) {
  entry.durationMs = std::chrono::duration<double, std::milli>(Clock::now() - startedAt).count();
  entry.status = answer.status;
  entry.response.fields = std::move(answer.fields);
  entry.response.bodySize = bodySize;
  // A copy of the kept part: the answer's own string would bring its whole
  // allocation along, cut or not.
  entry.response.body = answer.body.substr(0, inspect_.limits().bodyBytes);
  recordInspect(identity.subdomain, identity.tokenDigest, std::move(entry));
}

// Runs on the node that holds the tunnel, for a request another node received; the ExchangeResult
// goes back through the cluster to that node.
asio::awaitable<ExchangeResult> Server::answerRouted(claims::ClaimName name, RoutedText text,
                                                    RouteOrigin origin) {
  Tunnel* found = findLocal(name);
  tunnel::HTTPRequestMessage request;
  // A name that is no longer live here, or a message that does not parse, is answered as a tunnel
  // that ended, which AnswerOf turns into 502 on the entry node.
  if (!found || !tunnel::ReadHTTPRequest(text.message, request)) co_return ExchangeResult{ExchangeResult::Kind::ended, {}, {}};
  // Bodies travel raw between nodes and are Base64-encoded only here, for the local agent.
  if (!text.body.empty()) request.Payload.Body = Base64Encode(text.body);
  std::shared_ptr<Tunnel> tunnel = tunnels_.at(found->id());
  // This node's own id: the entry node's would not be unique on this tunnel.
  request.Payload.RequestID = std::to_string(++nextRequestId_);
  ++requestsInFlight_;
  const auto startedAt = Clock::now();
  std::optional<InspectEntry> capture =
      captureRequest(origin, request.Payload.Method, request.Payload.Path,
                     std::vector<Field>(request.Payload.Headers.begin(), request.Payload.Headers.end()), text.body);
  // The routed text is released before the wait, so its raw body is not held while the agent
  // answers.
  text = {};
  const TunnelIdentity identity = tunnel->identity();
  ExchangeResult result = co_await tunnel->Exchange(std::move(request));
  tunnel.reset();
  --requestsInFlight_;
  if (capture) {
    ExchangeResult copy;
    copy.kind = result.kind;
    copy.response.Status = result.response.Status;
    copy.response.Headers = result.response.Headers;
    if (result.response.Body) {
      const std::size_t kept = inspect_.limits().bodyBytes;
      // Only as much Base64 as covers bodyBytes is decoded, (kept + 2) / 3 * 4 characters. For
      // example, 262144 kept bytes give 349528 characters, a whole number of 4-character groups
      // that decode to 262146 bytes; captureAnswer then cuts these to 262144.
      copy.response.Body = result.response.Body->substr(0, (kept + 2) / 3 * 4);
    }
    TunnelAnswer answer = AnswerOf(copy, capture->method == "HEAD", settings_.tunnel.answerWithin);
    // Because the copy's body was cut, the full size comes from the untouched Base64 through
    // DecodedSize.
    const std::uint64_t bodySize = result.response.Body ? DecodedSize(*result.response.Body) : answer.body.size();
    captureAnswer(std::move(*capture), identity, startedAt, answer, bodySize);
  }
  co_return result;
}

tunnel::HTTPRequestMessage Server::tunnelRequest(std::string method, std::string target,
                                                 const std::vector<Field>& fields, const ForwardedFor& from,
                                                 std::string_view body, bool inlineBody) {
  tunnel::HTTPRequestMessage request;
  request.Type = std::string(tunnel::kHTTPRequest);
  // Each request takes the next id from the counter seeded in the constructor.
  request.Payload.RequestID = std::to_string(++nextRequestId_);
  request.Payload.Method = std::move(method);
  request.Payload.Path = std::move(target);
  std::optional<std::uint64_t> bodySize;
  // An empty body is treated as none, so no size goes to the header mapping and no Body is set.
  if (!body.empty()) bodySize = body.size();
  request.Payload.Headers = MapRequestHeaders(fields, from, settings_.trustForwarded, bodySize);
  if (bodySize && inlineBody) request.Payload.Body = Base64Encode(body);
  return request;
}

void Server::recordRequest(const std::string& client, const RequestHead& head, std::string_view host,
                           int status, Clock::time_point startedAt, std::uint64_t bytesIn,
                           std::uint64_t bytesOut, std::string_view tunnelName) {
  const double seconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
  // Each finished visitor request gives one metrics sample and one log line, in the configured
  // format.
  metrics_.requestFinished(status, seconds, bytesIn, bytesOut);
  log(FormatRequestLog({FormatLogTime(unixMillisNow()), client, head.method, std::string(host), head.target,
                        status, bytesIn, bytesOut, seconds, std::string(tunnelName)},
                       settings_.logFormat));
}

asio::awaitable<bool> Server::acceptUpgrade(Conn& conn, const RequestHead& head) {
  std::string problem;
  const std::string keyField = headerValue(head.fields, "sec-websocket-key");
  const std::string_view key = TrimOws(keyField);
  // The key is decoded up front, but only the last check uses the result; the accept value is
  // computed from the trimmed key as it was sent.
  auto decodedKey = Base64Decode(key);
  // The checks run in order and the first failure is reported, so a POST is refused for its method
  // before any of its headers are looked at.
  if (head.method != "GET") {
    problem = "the WebSocket endpoint takes GET";
  } else if (!ws::ListsToken(headerValues(head.fields, "upgrade"), "websocket")) {
    problem = "Upgrade: websocket is missing";
  } else if (!ws::ListsToken(headerValues(head.fields, "connection"), "upgrade")) {
    problem = "Connection: Upgrade is missing";
  } else if (TrimOws(std::string_view(headerValue(head.fields, "sec-websocket-version"))) != "13") {
    problem = "Sec-WebSocket-Version must be 13";
  } else if (!decodedKey || decodedKey->size() != 16) {
    problem = "Sec-WebSocket-Key must be 16 bytes in Base64";
  }
  if (!problem.empty()) {
    std::string page = ErrorPage(400, "Bad WebSocket upgrade", problem + ".");
    // The 400 names version 13, the only one accepted, so that a client can retry with it.
    std::string text = responseHead(400, {kHtml, {"sec-websocket-version", "13"}}, page.size(), true);
    co_await conn.write(text, page, settings_.writeStall);
    co_return false;
  }
  // No tunnel starts during shutdown; returning false with nothing written lets the connection
  // close.
  if (stopping_) co_return false;
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             ws::AcceptValue(key) + "\r\n\r\n";
  // The write's success is what serveConnection takes as the connection being upgraded.
  co_return co_await conn.write(answer, {}, settings_.writeStall);
}

asio::awaitable<void> Server::runTunnel(Conn& conn) {
  // From here on the tunnel keeps its own time.
  conn.setDeadline(kNever);
  const std::uint64_t id = ++nextTunnelId_;
  auto tunnel = std::make_shared<Tunnel>(io_.get_executor(), id, std::move(conn.stream), conn.peer,
                                         settings_.tunnel);
  tunnels_.emplace(id, tunnel);
  // Bytes already read behind the upgrade head, such as the agent's first frames, are handed to
  // the tunnel so that none are lost.
  std::string early(conn.unparsed());
  // The connection's read buffer is not used again while the tunnel lives.
  std::string().swap(conn.buffer);
  conn.begin = conn.end = 0;
  co_await tunnel->Run(
      std::move(early),
      [this](Tunnel& t, const tunnel::RegisterPayload& payload) { return decideRegister(t, payload); },
      [this](Tunnel& t) {
        const TunnelIdentity& identity = t.identity();
        // A tunnel that never registered has no name, and nothing to undo in the registry, the
        // metrics or the cluster.
        if (identity.subdomain.empty()) return;
        registry_.Remove(t);
        metrics_.tunnelClosed();
        if (cluster_) cluster_->Release(identity.subdomain, identity.domain, t.id());
      });
  // The tunnel is erased only after Run returns, and this is what Shutdown's closing wait watches
  // for.
  tunnels_.erase(id);
}

// Decides an agent's registration: the local checks through DecideRegister, then the cluster's
// claims, then the closing of replaced tunnels and the entry in the registry.
asio::awaitable<Tunnel::RegisterOutcome> Server::decideRegister(Tunnel& self, tunnel::RegisterPayload payload) {
  // Gives a name's current holder, passing over this tunnel itself and tunnels no longer live, so
  // DecideRegister sees only other live tunnels.
  auto holder = [this, &self](Tunnel* t) -> std::optional<Holder> {
    if (!t || t == &self || !t->live()) return std::nullopt;
    return Holder{t->id(), t->identity().tokenDigest};
  };
  RegisterContext context;
  context.tokens = &tokens_;
  // unixMillisNow gives milliseconds, and DecideRegister takes seconds.
  context.nowUnix = unixMillisNow() / 1000;
  context.baseDomain = settings_.baseDomain;
  context.subdomainHolder = [&](std::string_view s) { return holder(registry_.FindSubdomain(s)); };
  context.domainHolder = [&](std::string_view d) { return holder(registry_.FindDomain(d)); };
  RegisterDecision decision = DecideRegister(payload, context);
  // The token's record is copied: the store may be replaced while the
  // cluster is asked.
  std::optional<TokenRecord> token;
  if (decision.accepted) token = *decision.token;
  if (decision.accepted && cluster_) {
    // The names are taken in the cluster, the subdomain first.
    using Kind = claims::ClaimName::Kind;
    const std::string subdomain = decision.subdomain, domain = decision.domain;
    // Arguments of a coroutine are named first: g++ 12 frees a braced
    // temporary passed to one twice.
    const claims::ClaimName subdomainName{Kind::Subdomain, subdomain}, domainName{Kind::Domain, domain};
    ClusterNode::ClaimResult claim = co_await cluster_->Claim(subdomainName, token->digest, self.id());
    if (claim.status == ClusterNode::ClaimStatus::ok && !domain.empty()) {
      claim = co_await cluster_->Claim(domainName, token->digest, self.id());
      // If the domain claim fails, the subdomain claim taken just before is released, so the
      // cluster keeps no half of the registration.
      if (claim.status != ClusterNode::ClaimStatus::ok) cluster_->Release(subdomain, "", self.id());
    }
    if (claim.status == ClusterNode::ClaimStatus::unavailable) {
      log(FormatLogTime(unixMillisNow()) + " warning subdomain=" + LogWord(subdomain) +
          " registration put off: the cluster's claims did not answer\n");
      metrics_.registration("unavailable");
      // The default RegisterOutcome goes back without a reply message, and no registry or tunnel
      // metrics change.
      co_return Tunnel::RegisterOutcome{};
    }
    if (claim.status == ClusterNode::ClaimStatus::refused) {
      decision.accepted = false;
      decision.code = claim.code;
      decision.reason = claim.code == kSubdomainTaken ? "subdomain \"" + subdomain + "\" is in use by another tunnel"
                                                      : "domain \"" + domain + "\" is in use by another tunnel";
    } else if (!tokens_.FindByDigest(token->digest)) {
      // Revoked while the cluster was asked.
      cluster_->Release(subdomain, domain, self.id());
      decision.accepted = false;
      decision.code = kInvalidToken;
      decision.reason = "the token was revoked";
    }
  }

  // The log shows the names asked for when the registration is refused, and the names granted when
  // it is accepted.
  RegisterLogEntry entry{FormatLogTime(unixMillisNow()), self.peer(), decision.accepted ? decision.subdomain : payload.Subdomain,
                         decision.accepted ? decision.domain : payload.Domain,
                         token ? token->user : "", decision.accepted ? "ok" : decision.code,
                         decision.reason};
  metrics_.registration(decision.accepted ? "ok" : decision.code);

  Tunnel::RegisterOutcome outcome;
  if (!decision.accepted) {
    log(FormatRegisterLog(entry, settings_.logFormat));
    outcome.reply = tunnel::Serialize(tunnel::RegisterErrorMessage{{decision.reason, decision.code}});
    co_return outcome;
  }
  // Older tunnels that the decision replaces are closed with 1008 before this one is added, and
  // each closure counts toward the replacement warning.
  for (std::uint64_t replaced : decision.replaces) {
    auto it = tunnels_.find(replaced);
    if (it == tunnels_.end()) continue;
    it->second->Close(1008, "replaced by a newer connection with the same token");
    noteReplacement(decision.subdomain);
  }
  log(FormatRegisterLog(entry, settings_.logFormat));
  // Adding the tunnel to the registry is what lets findLocal route visitors to it.
  registry_.Add(self, decision.subdomain, decision.domain);
  metrics_.tunnelOpened();

  // token holds a value here because the decision was accepted.
  inspectOwnerIs(decision.subdomain, token->digest);
  outcome.accepted = true;
  outcome.identity = TunnelIdentity{decision.subdomain, decision.domain, token->digest, token->user, token->plan};
  tunnel::RegisterAckMessage ack;
  ack.Type = std::string(tunnel::kRegisterAck);
  // The ack gives the agent its public URL, and "never" when the token has no expiry.
  ack.Payload = {decision.subdomain, publicUrl(decision.subdomain),
                 token->expires.empty() ? "never" : token->expires, token->user, token->plan};
  outcome.reply = tunnel::Serialize(ack);
  co_return outcome;
}

void Server::noteReplacement(const std::string& subdomain) {
  const auto now = Clock::now();
  Replacements& r = replacements_[subdomain];
  // Counts restart when the current window began over a minute ago, so r.count holds the
  // replacements within that window.
  if (now - r.windowStart > std::chrono::minutes(1)) {
    r.windowStart = now;
    r.count = 0;
  }
  ++r.count;
  // Once a minute at most: two agents of one token on one name that keep
  // taking it from each other.
  if (r.count >= 3 && now - r.lastReport > std::chrono::minutes(1)) {
    // The third replacement within one window logs the warning, and no further warning follows
    // until a minute after this report.
    r.lastReport = now;
    log(FormatLogTime(unixMillisNow()) + " warning subdomain=" + LogWord(subdomain) +
        " two agents with the same token keep replacing each other (" + std::to_string(r.count) +
        " replacements in the last minute)\n");
  }
  // Clearing the whole map once it holds over 10000 names bounds its size; the counts simply start
  // again.
  if (replacements_.size() > 10000) replacements_.clear();
}

std::string Server::publicUrl(std::string_view subdomain) const {
  // Joins publicScheme, "://", the subdomain, a dot, the base domain and the port suffix; the
  // suffix is empty when the port is the standard one.
  return settings_.publicScheme + "://" + std::string(subdomain) + "." + settings_.baseDomain +
         settings_.publicPortSuffix;
}

asio::awaitable<bool> Server::answerAdmin(Conn& conn, const RequestHead& head, RequestParser& parser) {
  const std::string path = targetPath(head.target);
  const bool inspector = path == "/inspect" || path.starts_with("/inspect/");
  // With the inspector on, any /inspect path goes to answerInspect, which decides whether the
  // connection goes on; with it off, those paths get 404.
  if (inspector && inspect_.enabled()) co_return co_await answerInspect(conn, head, parser);
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  if (inspector) {
    status = 404;
    body = "not found\n";
  } else if (head.method != "GET" && head.method != "HEAD") {
    status = 405;
    body = "method not allowed\n";
  } else if (path == "/healthz") {
    body = stopping_ ? "stopping\n" : "ok\n";
    if (stopping_) status = 503;
  } else if (path == "/metrics") {
    type = "text/plain; version=0.0.4; charset=utf-8";
    body = metrics_.Render();
  } else {
    status = 404;
    body = "not found\n";
  }
  // An admin request never carries a body worth reading; one that says it
  // does ends the connection after the answer.
  const bool keep = head.keepAlive && headerValue(head.fields, "content-length").empty() &&
                    headerValue(head.fields, "transfer-encoding").empty();
  const std::string text = responseHead(status, {{"content-type", type}}, body.size(), !keep);
  // The body is cleared after the head was built, so a HEAD answer still states the length that
  // GET would get.
  if (head.method == "HEAD") body.clear();
  co_return co_await conn.write(text, body, settings_.writeStall) && keep;
}

void Server::ReloadTokens(TokenStore tokens) {
  // The new file records replace the old ones, and rebuildTokens then merges in the cluster's
  // records and closes tunnels whose tokens are gone.
  fileTokens_ = tokens.records();
  rebuildTokens();
}

void Server::rebuildTokens() {
  std::vector<TokenRecord> records = fileTokens_;
  if (cluster_) {
    for (const TokenRecord& r : cluster_->tokens()) {
      // A digest present in the file wins, and the cluster's record for the same token is not
      // added.
      const bool inFile = std::any_of(fileTokens_.begin(), fileTokens_.end(),
                                      [&](const TokenRecord& f) { return f.digest == r.digest; });
      if (!inFile) records.push_back(r);
    }
  }
  tokens_ = TokenStore(std::move(records));
  CloseExpired();
}

// Called by the serve poller each second and after every token rebuild, so revocations and
// expiries close tunnels within about a second.
void Server::CloseExpired() {
  const std::int64_t now = unixMillisNow() / 1000;
  for (auto& [id, tunnel] : tunnels_) {
    if (!tunnel->live()) continue;
    const TokenRecord* record = tokens_.FindByDigest(tunnel->identity().tokenDigest);
    if (!record) {
      // A token found in neither the file nor the cluster closes its tunnels with 1008 "token
      // revoked".
      tunnel->Close(1008, "token revoked");
      continue;
    }
    if (!record->expires.empty()) {
      auto at = ParseRfc3339(record->expires);
      // Expiry is compared in whole seconds, and an expiry that does not parse as RFC 3339 leaves
      // the tunnel open.
      if (at && *at <= now) tunnel->Close(1008, "token expired");
    }
  }
}

void Server::ReloadTls(std::shared_ptr<asio::ssl::context> tls) {
  // A new context replaces the old one only when TLS was already on and the reload produced a
  // context; connections accepted afterwards use it.
  if (tls_ && tls) tls_ = std::move(tls);
}

asio::awaitable<void> Server::Shutdown(std::chrono::seconds grace) {
  // stopping_ makes new visitor requests 503, refuses new tunnels, makes /healthz answer 503, and
  // ends keep-alive after each answer.
  stopping_ = true;
  boost::system::error_code ignored;
  publicAcceptor_.close(ignored);
  adminAcceptor_.close(ignored);
  // Event streams would otherwise last as long as their pages stay open.
  wakeInspectStreams({});
  asio::steady_timer tick(io_);
  const auto until = Clock::now() + grace;
  // Polls every 20 ms until requests in flight reach zero or the grace runs out, so a 30 s grace
  // ends the wait after 30 s even with requests still open.
  while (requestsInFlight_ > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
  // Tunnels are closed only after the grace, so exchanges already under way in them can finish.
  for (auto& [id, tunnel] : tunnels_) tunnel->Close(1001, "going away");
  // Each tunnel ends once its close frame is answered or after a short wait.
  const auto closeUntil = Clock::now() + std::chrono::seconds(3);
  // runTunnel erases each tunnel as its Run returns, so an empty map means every tunnel has ended;
  // after 3 s Shutdown returns anyway.
  while (!tunnels_.empty() && Clock::now() < closeUntil) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
}

void Server::log(std::string line) {
  // Without a sink, lines are dropped.
  if (log_) log_(line);
}

}  // namespace burrow::relay
