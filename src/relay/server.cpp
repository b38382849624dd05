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
#include "tunnel/ws_upgrade.hpp"

namespace burrow::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = Clock::time_point::max();
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteSlice = 1 << 20;
constexpr auto kTlsHandshakeWithin = std::chrono::seconds(10);

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string headerValue(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> headerValues(const std::vector<Field>& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) values.push_back(v);
  }
  return values;
}

// The origin form of a request target: an absolute URI ("http://h/p?q")
// becomes its path and query, as the local server expects.
std::string originForm(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::string(target);
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  auto path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  std::string out(target.substr(path));
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

// The path of a request target, without its query.
std::string targetPath(std::string_view target) {
  std::string path = originForm(target);
  path.erase(std::min(path.find('?'), path.size()));
  return path;
}

// A response head: status line, fields, the length when there is a body,
// and "connection: close" when the connection ends after it.
std::string responseHead(int status, const std::vector<Field>& fields,
                         std::optional<std::size_t> contentLength, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusReason(status)) + "\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  if (contentLength) text += "content-length: " + std::to_string(*contentLength) + "\r\n";
  if (close) text += "connection: close\r\n";
  text += "\r\n";
  return text;
}

const Field kHtml{"content-type", "text/html; charset=utf-8"};

}  // namespace

// One request head as read from a connection.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<Field> fields;
  std::string raw;
  bool keepAlive = true;
};

struct Server::Conn {
  std::unique_ptr<net::ByteStream> stream;
  std::string peer;  // address only
  bool admin = false;
  bool tls = false;
  bool upgraded = false;  // the 101 answer went out: the connection is a tunnel now
  Clock::time_point deadline = kNever;
  asio::steady_timer* watchdogTimer = nullptr;

  // Received bytes not yet parsed: buffer[begin, end).
  std::string buffer = std::string(kReadChunk, '\0');
  std::size_t begin = 0;
  std::size_t end = 0;

  void setDeadline(Clock::time_point at) {
    const bool sooner = at < deadline;
    deadline = at;
    // The watchdog sleeps until the old deadline; wake it for a sooner one.
    if (sooner && watchdogTimer) watchdogTimer->cancel();
  }

  // Reads more bytes after the unparsed ones; false on end of stream or
  // error (also when the watchdog closed the socket).
  asio::awaitable<bool> readMore() {
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0 && buffer.size() - end < kReadChunk / 4) {
      buffer.erase(0, begin);
      end -= begin;
      begin = 0;
      buffer.resize(std::max(buffer.size(), end + kReadChunk));
    }
    if (buffer.size() - end < kReadChunk / 4) buffer.resize(end + kReadChunk);
    auto [ec, n] = co_await stream->ReadSome(asio::buffer(buffer.data() + end, buffer.size() - end));
    if (ec || n == 0) co_return false;
    end += n;
    co_return true;
  }

  std::string_view unparsed() const { return std::string_view(buffer).substr(begin, end - begin); }

  // Writes head then body, moving the deadline forward with every slice so
  // that a slow reader is given time but a stalled one is not.
  asio::awaitable<bool> write(std::string_view head, std::string_view body, std::chrono::seconds stall) {
    std::size_t sent = 0;
    bool first = true;
    while (first || sent < body.size()) {
      const std::size_t slice = std::min(kWriteSlice, body.size() - sent);
      std::vector<asio::const_buffer> buffers;
      if (first) buffers.emplace_back(head.data(), head.size());
      if (slice > 0) buffers.emplace_back(body.data() + sent, slice);
      setDeadline(Clock::now() + stall);
      auto ec = co_await stream->WriteGather(buffers);
      if (ec) co_return false;
      sent += slice;
      first = false;
    }
    co_return true;
  }
};

Server::Server(asio::io_context& io, ServerSettings settings, TokenStore tokens,
               std::shared_ptr<asio::ssl::context> tls, LogSink log)
    : io_(io),
      settings_(std::move(settings)),
      tokens_(std::move(tokens)),
      tls_(std::move(tls)),
      log_(std::move(log)),
      publicAcceptor_(io),
      adminAcceptor_(io) {
  // 48 bits keep the ids short; two relays' ranges meet only by a chance
  // far below one in a billion.
  unsigned char bytes[6] = {};
  (void)RAND_bytes(bytes, sizeof bytes);
  for (unsigned char b : bytes) nextRequestId_ = nextRequestId_ << 8 | b;
}

Server::~Server() = default;

MaybeError Server::Listen() {
  auto bind = [](tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                 std::string_view what) -> Result<std::uint16_t> {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error(std::string(what) + ": invalid address " + host);
    tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error(std::string(what) + ": cannot listen on " + host + ":" + std::to_string(port) +
                   ": " + ec.message());
    }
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
  if (settings_.publicScheme.empty()) {
    settings_.publicScheme = tls_ ? "https" : "http";
    const std::uint16_t standard = tls_ ? 443 : 80;
    settings_.publicPortSuffix = publicPort_ == standard ? "" : ":" + std::to_string(publicPort_);
  }
  return std::nullopt;
}

void Server::Start() {
  asio::co_spawn(io_, acceptLoop(publicAcceptor_, false), asio::detached);
  if (adminAcceptor_.is_open()) asio::co_spawn(io_, acceptLoop(adminAcceptor_, true), asio::detached);
}

asio::awaitable<void> Server::acceptLoop(tcp::acceptor& acceptor, bool admin) {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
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
  std::size_t& count = connsPerAddress_[peer];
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
    auto result = co_await (net::AcceptTls(std::move(socket), tls_) || limit.async_wait(kTuple));
    if (result.index() == 0) {
      auto& accepted = std::get<0>(result);
      if (accepted) conn.stream = std::move(*accepted);
    }
  } else {
    conn.stream = net::MakePlainStream(std::move(socket));
  }
  if (conn.stream) co_await (serveRequests(conn) || watchdog(conn));
  conn.watchdogTimer = nullptr;
  // The HTTP side's frames and parser are gone by now: a tunnel, which may
  // idle for days, keeps only what it needs.
  if (conn.upgraded && conn.stream) co_await runTunnel(conn);
  if (conn.stream) conn.stream->Close();

  metrics_.connectionClosed();
  auto it = connsPerAddress_.find(peer);
  if (it != connsPerAddress_.end() && --it->second == 0) connsPerAddress_.erase(it);
}

asio::awaitable<void> Server::watchdog(Conn& conn) {
  asio::steady_timer timer(io_);
  conn.watchdogTimer = &timer;
  for (;;) {
    timer.expires_at(conn.deadline);
    co_await timer.async_wait(kTuple);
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
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.maxHead));
    // No body limit while the head is read: Beast would fail a declared
    // length over it as it finishes the head, which reads as a malformed
    // request; the head checks answer it with 413 instead. The limit is set
    // before any body byte is parsed.
    parser.body_limit(boost::none);
    parser.eager(false);

    // The head: idle time first, then a bound on the rest of it.
    conn.setDeadline(Clock::now() + settings_.idleKeepAlive);
    RequestHead head;
    HeadResult result = HeadResult::ok;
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
      head.raw.append(data.substr(0, used));
      conn.begin += used;
      if (ec == http::error::need_more) {
        if (used == 0 && !co_await conn.readMore()) {
          result = HeadResult::closed;
          break;
        }
        continue;
      }
      if (ec) {
        result = ec == http::error::header_limit ? HeadResult::tooLarge : HeadResult::malformed;
        break;
      }
    }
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

    if (conn.admin) {
      if (!co_await answerAdmin(conn, head)) co_return;
      continue;
    }

    const std::string host = NormalizeHost(headerValue(head.fields, "host"));
    const Route route = RouteHost(host, settings_.baseDomain);
    HeadCheck check = CheckRequestHead(head.raw, head.fields, settings_.maxBody);
    const bool tunnelEndpoint = route.kind == Route::Kind::relay && targetPath(head.target) == "/tunnel";
    if (tunnelEndpoint && (check.status == 0 || check.status == 501)) {
      conn.upgraded = co_await acceptUpgrade(conn, head);
      co_return;
    }

    // A visitor's request: from here every path ends in recordRequest.
    metrics_.requestStarted();
    std::shared_ptr<Tunnel> tunnel;
    std::string tunnelName;
    if (check.status == 0 && stopping_) check = {503, "The relay is shutting down; try again in a moment."};
    if (check.status == 0) {
      Tunnel* found = nullptr;
      if (route.kind == Route::Kind::subdomain) found = registry_.FindSubdomain(route.name);
      if (route.kind == Route::Kind::customDomain) found = registry_.FindDomain(route.name);
      if (found && found->live()) {
        tunnel = tunnels_.at(found->id());
        tunnelName = route.name;
      } else if (route.kind == Route::Kind::relay) {
        check = {404, "This is a tunnel relay; agents connect at /tunnel."};
      } else {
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
    int refused = 0;
    if (!parser.is_done()) {
      if (EqualFold(headerValue(head.fields, "expect"), "100-continue")) {
        if (!co_await conn.write("HTTP/1.1 100 Continue\r\n\r\n", {}, settings_.writeStall)) refused = -1;
      }
      parser.body_limit(settings_.maxBody);
      parser.eager(true);
      while (refused == 0 && !parser.is_done()) {
        if (conn.begin == conn.end) {
          conn.setDeadline(Clock::now() + settings_.bodyStall);
          if (!co_await conn.readMore()) {
            refused = -1;
            break;
          }
        }
        boost::system::error_code ec;
        std::string_view data = conn.unparsed();
        std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
        conn.begin += used;
        if (ec == http::error::need_more) {
          if (used == 0) {
            conn.setDeadline(Clock::now() + settings_.bodyStall);
            if (!co_await conn.readMore()) refused = -1;
          }
          continue;
        }
        if (ec == http::error::body_limit) {
          refused = 413;
        } else if (ec) {
          refused = 400;
        }
      }
      if (refused == 0) body = std::move(parser.get().body());
    }
    if (refused != 0) {
      --requestsInFlight_;
      std::uint64_t out = 0;
      if (refused == 413) {
        out = co_await reply(413, "Request body too large",
                             "The body passes the relay's limit of " + std::to_string(settings_.maxBody) + " bytes.");
      } else if (refused == 400) {
        out = co_await reply(400, "Bad request", "The request body could not be read.");
      }
      // -1: the visitor went away mid-body; counted as a bad request.
      recordRequest(conn.peer, head, host, refused > 0 ? refused : 400, startedAt, head.raw.size(), out,
                    tunnelName);
      co_return;
    }
    if (!co_await visit(conn, head, host, std::move(body), tunnelName, std::move(tunnel))) co_return;
  }
}

asio::awaitable<bool> Server::visit(Conn& conn, RequestHead& head, std::string_view host,
                                    std::optional<std::string> body, std::string_view tunnelName,
                                    std::shared_ptr<Tunnel> tunnel) {
  const auto startedAt = Clock::now();
  const std::uint64_t bytesIn = head.raw.size() + (body ? body->size() : 0);

  tunnel::HTTPRequestMessage request;
  request.Type = std::string(tunnel::kHTTPRequest);
  request.Payload.RequestID = std::to_string(++nextRequestId_);
  request.Payload.Method = head.method;
  request.Payload.Path = originForm(head.target);
  std::optional<std::uint64_t> bodySize;
  if (body && !body->empty()) bodySize = body->size();
  request.Payload.Headers = MapRequestHeaders(
      head.fields, ForwardedFor{conn.peer, conn.tls ? "https" : "http", headerValue(head.fields, "host")},
      settings_.trustForwarded, bodySize);
  if (bodySize) request.Payload.Body = Base64Encode(*body);
  body.reset();

  // The exchange keeps its own deadline.
  conn.setDeadline(kNever);
  ExchangeResult result = co_await tunnel->Exchange(std::move(request));
  tunnel.reset();

  int status = 0;
  std::string title, detail, answerBody;
  std::vector<Field> fields;
  switch (result.kind) {
    case ExchangeResult::Kind::answered: {
      const auto& r = result.response;
      if (r.Status < 200 || r.Status > 599) {
        status = 502;
        title = "Bad gateway";
        detail = "The tunnel's answer was malformed.";
        break;
      }
      if (r.Body) {
        auto decoded = Base64Decode(*r.Body);
        if (!decoded) {
          status = 502;
          title = "Bad gateway";
          detail = "The tunnel's answer body was malformed.";
          break;
        }
        answerBody = std::move(*decoded);
      }
      status = static_cast<int>(r.Status);
      fields = MapResponseHeaders(r.Headers, head.method == "HEAD");
      break;
    }
    case ExchangeResult::Kind::busy:
      status = 503;
      title = "Tunnel busy";
      detail = "Too many requests are waiting for this tunnel; try again shortly.";
      break;
    case ExchangeResult::Kind::ended:
      status = 502;
      title = "Tunnel closed";
      detail = "The tunnel ended before it answered.";
      break;
    case ExchangeResult::Kind::timedOut:
      status = 504;
      title = "Gateway timeout";
      detail = "The tunnel did not answer within " + std::to_string(settings_.tunnel.answerWithin.count()) + " s.";
      break;
  }
  const bool ours = !title.empty();
  if (ours) {
    answerBody = ErrorPage(status, title, detail);
    fields = {kHtml};
  }

  const bool keep = head.keepAlive && !stopping_ && !ours;
  const bool noBody = head.method == "HEAD" || status == 204 || status == 304;
  if (noBody) answerBody.clear();
  const std::string text =
      responseHead(status, fields, noBody ? std::nullopt : std::optional(answerBody.size()), !keep);
  const bool written = co_await conn.write(text, answerBody, settings_.writeStall);

  --requestsInFlight_;
  recordRequest(conn.peer, head, host, status, startedAt, bytesIn, text.size() + answerBody.size(), tunnelName);
  co_return written && keep;
}

void Server::recordRequest(const std::string& client, const RequestHead& head, std::string_view host,
                           int status, Clock::time_point startedAt, std::uint64_t bytesIn,
                           std::uint64_t bytesOut, std::string_view tunnelName) {
  const double seconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
  metrics_.requestFinished(status, seconds, bytesIn, bytesOut);
  log(FormatRequestLog({FormatLogTime(unixMillisNow()), client, head.method, std::string(host), head.target,
                        status, bytesIn, bytesOut, seconds, std::string(tunnelName)},
                       settings_.logFormat));
}

asio::awaitable<bool> Server::acceptUpgrade(Conn& conn, const RequestHead& head) {
  std::string problem;
  const std::string keyField = headerValue(head.fields, "sec-websocket-key");
  const std::string_view key = TrimOws(keyField);
  auto decodedKey = Base64Decode(key);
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
    std::string text = responseHead(400, {kHtml, {"sec-websocket-version", "13"}}, page.size(), true);
    co_await conn.write(text, page, settings_.writeStall);
    co_return false;
  }
  if (stopping_) co_return false;
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             ws::AcceptValue(key) + "\r\n\r\n";
  co_return co_await conn.write(answer, {}, settings_.writeStall);
}

asio::awaitable<void> Server::runTunnel(Conn& conn) {
  // From here on the tunnel keeps its own time.
  conn.setDeadline(kNever);
  const std::uint64_t id = ++nextTunnelId_;
  auto tunnel = std::make_shared<Tunnel>(io_.get_executor(), id, std::move(conn.stream), conn.peer,
                                         settings_.tunnel);
  tunnels_.emplace(id, tunnel);
  std::string early(conn.unparsed());
  // The connection's read buffer is not used again while the tunnel lives.
  std::string().swap(conn.buffer);
  conn.begin = conn.end = 0;
  co_await tunnel->Run(
      std::move(early),
      [this](Tunnel& t, const tunnel::RegisterPayload& payload) { return decideRegister(t, payload); },
      [this](Tunnel& t) {
        if (t.identity().subdomain.empty()) return;
        registry_.Remove(t);
        metrics_.tunnelClosed();
      });
  tunnels_.erase(id);
}

Tunnel::RegisterOutcome Server::decideRegister(Tunnel& self, const tunnel::RegisterPayload& payload) {
  auto holder = [this, &self](Tunnel* t) -> std::optional<Holder> {
    if (!t || t == &self || !t->live()) return std::nullopt;
    return Holder{t->id(), t->identity().tokenDigest};
  };
  RegisterContext context;
  context.tokens = &tokens_;
  context.nowUnix = unixMillisNow() / 1000;
  context.baseDomain = settings_.baseDomain;
  context.subdomainHolder = [&](std::string_view s) { return holder(registry_.FindSubdomain(s)); };
  context.domainHolder = [&](std::string_view d) { return holder(registry_.FindDomain(d)); };
  RegisterDecision decision = DecideRegister(payload, context);

  RegisterLogEntry entry{FormatLogTime(unixMillisNow()), self.peer(), decision.accepted ? decision.subdomain : payload.Subdomain,
                         decision.accepted ? decision.domain : payload.Domain,
                         decision.token ? decision.token->user : "", decision.accepted ? "ok" : decision.code,
                         decision.reason};
  metrics_.registration(decision.accepted ? "ok" : decision.code);

  Tunnel::RegisterOutcome outcome;
  if (!decision.accepted) {
    log(FormatRegisterLog(entry, settings_.logFormat));
    outcome.reply = tunnel::Serialize(tunnel::RegisterErrorMessage{{decision.reason, decision.code}});
    return outcome;
  }
  for (std::uint64_t replaced : decision.replaces) {
    auto it = tunnels_.find(replaced);
    if (it == tunnels_.end()) continue;
    it->second->Close(1008, "replaced by a newer connection with the same token");
    noteReplacement(decision.subdomain);
  }
  log(FormatRegisterLog(entry, settings_.logFormat));
  registry_.Add(self, decision.subdomain, decision.domain);
  metrics_.tunnelOpened();

  const TokenRecord& token = *decision.token;
  outcome.accepted = true;
  outcome.identity = TunnelIdentity{decision.subdomain, decision.domain, token.digest, token.user, token.plan};
  tunnel::RegisterAckMessage ack;
  ack.Type = std::string(tunnel::kRegisterAck);
  ack.Payload = {decision.subdomain, publicUrl(decision.subdomain),
                 token.expires.empty() ? "never" : token.expires, token.user, token.plan};
  outcome.reply = tunnel::Serialize(ack);
  return outcome;
}

void Server::noteReplacement(const std::string& subdomain) {
  const auto now = Clock::now();
  Replacements& r = replacements_[subdomain];
  if (now - r.windowStart > std::chrono::minutes(1)) {
    r.windowStart = now;
    r.count = 0;
  }
  ++r.count;
  // Once a minute at most: two agents of one token on one name that keep
  // taking it from each other.
  if (r.count >= 3 && now - r.lastReport > std::chrono::minutes(1)) {
    r.lastReport = now;
    log(FormatLogTime(unixMillisNow()) + " warning subdomain=" + LogWord(subdomain) +
        " two agents with the same token keep replacing each other (" + std::to_string(r.count) +
        " replacements in the last minute)\n");
  }
  if (replacements_.size() > 10000) replacements_.clear();
}

std::string Server::publicUrl(std::string_view subdomain) const {
  return settings_.publicScheme + "://" + std::string(subdomain) + "." + settings_.baseDomain +
         settings_.publicPortSuffix;
}

asio::awaitable<bool> Server::answerAdmin(Conn& conn, const RequestHead& head) {
  const std::string path = targetPath(head.target);
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  if (head.method != "GET" && head.method != "HEAD") {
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
  if (head.method == "HEAD") body.clear();
  co_return co_await conn.write(text, body, settings_.writeStall) && keep;
}

void Server::ReloadTokens(TokenStore tokens) {
  tokens_ = std::move(tokens);
  CloseExpired();
}

void Server::CloseExpired() {
  const std::int64_t now = unixMillisNow() / 1000;
  for (auto& [id, tunnel] : tunnels_) {
    if (!tunnel->live()) continue;
    const TokenRecord* record = tokens_.FindByDigest(tunnel->identity().tokenDigest);
    if (!record) {
      tunnel->Close(1008, "token revoked");
      continue;
    }
    if (!record->expires.empty()) {
      auto at = ParseRfc3339(record->expires);
      if (at && *at <= now) tunnel->Close(1008, "token expired");
    }
  }
}

void Server::ReloadTls(std::shared_ptr<asio::ssl::context> tls) {
  if (tls_ && tls) tls_ = std::move(tls);
}

asio::awaitable<void> Server::Shutdown(std::chrono::seconds grace) {
  stopping_ = true;
  boost::system::error_code ignored;
  publicAcceptor_.close(ignored);
  adminAcceptor_.close(ignored);
  asio::steady_timer tick(io_);
  const auto until = Clock::now() + grace;
  while (requestsInFlight_ > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
  for (auto& [id, tunnel] : tunnels_) tunnel->Close(1001, "going away");
  // Each tunnel ends once its close frame is answered or after a short wait.
  const auto closeUntil = Clock::now() + std::chrono::seconds(3);
  while (!tunnels_.empty() && Clock::now() < closeUntil) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kTuple);
  }
}

void Server::log(std::string line) {
  if (log_) log_(line);
}

}  // namespace burrow::relay
