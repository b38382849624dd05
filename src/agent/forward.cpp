#include "agent/forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <vector>

#include "agent/forward_addresses.hpp"
#include "agent/forward_body.hpp"
#include "agent/forward_errors.hpp"
#include "agent/forward_reader.hpp"
#include "agent/forward_request.hpp"
#include "agent/forward_rules.hpp"
#include "agent/gzip.hpp"
#include "agent/http_pool.hpp"
#include "agent/http_text.hpp"
#include "agent/local_url.hpp"
#include "common/base64.hpp"
#include "common/quote.hpp"
#include "common/version.hpp"
#include "platform/idle_socket.hpp"
#include "net/tcp_connect.hpp"

// Threads: every request task, every idle watch and timer handler below and
// the proxy's destructor run on the one thread that runs the agent's
// io_context, so the pool and its address cache are plain data, with no
// lock. Each connection belongs to one task at a time: the task that took
// it from the pool (or dialled it), or the pool while it is idle.

namespace burrow::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Every wait reports its error as a value; nothing here throws on I/O.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A connection takes a small read room when its answer starts to arrive,
// reads the head (and a body already in hand) with it, and grows it to the
// large one only for a body still to come: ten thousand connections waiting
// for their answers hold no read room at all.
constexpr std::size_t kHeadReadSize = 4 * 1024;   // bytes asked of the socket per read of a head
constexpr std::size_t kReadSize = 64 * 1024;      // bytes asked of the socket per read of a body
constexpr std::size_t kMaxIdle = 2;
constexpr std::chrono::seconds kIdleTimeout{90};
constexpr std::chrono::seconds kAddressesKeptFor{60};

using Request = http::request<http::string_body>;

// One keep-alive connection with what it reuses from request to request:
// the read buffer, the parser's room and the header lines' storage.
//
// One timer serves two purposes in turn. During an exchange it is the
// exchange's one deadline, armed once: when it fires the socket is closed,
// which ends whatever read, write or wait is pending and fails any that
// follows, and `timedOut` tells the exchange why. (A stream that re-arms a
// deadline around every read costs timer calls per read; a body arrives in
// many reads.) While the connection is idle the same timer counts the idle
// limit. `epoch` changes whenever the connection changes hands, so a handler
// that fires late for an earlier owner does nothing.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // The parser's header limit bounds a head; this bounds what a body's
  // framing can make it keep: a chunk header or a trailer section the
  // server never ends fails the read at this size instead of growing the
  // buffer until the deadline.
  beast::flat_buffer buffer{kHeadLimit};
  ResponseFields fields;
  std::optional<ResponseReader> reader;
  std::uint64_t epoch = 0;
  bool timedOut = false;
};
using ConnPtr = std::shared_ptr<Connection>;

struct Pool {
  IdlePool<ConnPtr> idle{kMaxIdle, kIdleTimeout};
  AddressCache<tcp::endpoint> addresses{kAddressesKeptFor};
  bool closed = false;
};

void closeConnection(Connection& c) {
  ++c.epoch;
  beast::error_code ignored;
  c.socket.close(ignored);
  c.timer.cancel();
}

void armDeadline(const ConnPtr& c, Clock::time_point deadline) {
  c->timedOut = false;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, epoch = c->epoch](const beast::error_code& ec) {
    if (ec || c->epoch != epoch) return;
    c->timedOut = true;
    beast::error_code ignored;
    c->socket.close(ignored);
  });
}

// Watches one idle connection: it is closed when the server closes it (the
// socket turns readable) or when it has been idle for 90 s. Taking the
// connection from the pool changes its epoch and cancels the socket's wait;
// the next deadline armed on the timer (or the close) cancels the other.
void watchIdle(const std::shared_ptr<Pool>& pool, const ConnPtr& c) {
  auto end = [pool, c, epoch = c->epoch](const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || c->epoch != epoch) return;
    if (pool->idle.Remove(c)) closeConnection(*c);
  };
  c->timer.expires_after(kIdleTimeout);  // ends the exchange's deadline
  c->timer.async_wait(end);
  c->socket.async_wait(tcp::socket::wait_read, end);
}

void putIdle(const std::shared_ptr<Pool>& pool, ConnPtr c) {
  ++c->epoch;
  c->reader.reset();
  if (pool->closed || !pool->idle.Put(c, Clock::now())) {
    closeConnection(*c);
    return;
  }
  // A large head's room need not stay allocated while idle; the body room
  // stays, on the few connections the pool keeps.
  if (c->buffer.capacity() > kReadSize) {
    c->buffer.shrink_to_fit();
    c->buffer.reserve(kReadSize);
  }
  if (c->fields.Capacity() > kReadSize) c->fields = ResponseFields();
  watchIdle(pool, c);
}

ConnPtr takeIdle(Pool& pool) {
  while (auto taken = pool.idle.Take(Clock::now())) {
    ConnPtr c = std::move(*taken);
    ++c->epoch;
    beast::error_code ignored;
    c->socket.cancel(ignored);  // ends its idle watch
    if (platform::NothingToRead(c->socket)) return c;
    closeConnection(*c);
  }
  return nullptr;
}

struct DialOutcome {
  enum class Kind { kOk, kRefused, kTimeout, kOther };
  Kind kind = Kind::kOther;
  ConnPtr conn;
  std::string cause;
};

// Connects to localhost, trying each of its addresses in turn. The port
// counts as not running when every address failed and at least one
// refused: a machine where ::1 is unreachable and 127.0.0.1 refuses has
// nothing listening.
asio::awaitable<DialOutcome> dial(asio::any_io_executor ex, Pool& pool, std::int64_t port,
                                  Clock::time_point deadline) {
  using Kind = DialOutcome::Kind;
  if (port > 65535) co_return DialOutcome{Kind::kOther, nullptr, InvalidPortCause(port)};
  asio::steady_timer timer(ex, deadline);
  std::vector<tcp::endpoint> addresses;
  if (const auto* known = pool.addresses.Fresh(Clock::now())) {
    addresses = *known;
  } else {
    const auto askedAt = Clock::now();
    tcp::resolver resolver(ex);
    // No AI_ADDRCONFIG: on a machine with only loopback interfaces it would
    // hide localhost's own addresses.
    auto resolved = co_await (
        resolver.async_resolve("localhost", std::to_string(port), tcp::resolver::numeric_service, kNoThrow) ||
        timer.async_wait(kNoThrow));
    if (resolved.index() == 1) co_return DialOutcome{Kind::kTimeout, nullptr, {}};
    auto [rec, results] = std::get<0>(std::move(resolved));
    if (rec) co_return DialOutcome{Kind::kOther, nullptr, LookupCause(rec)};
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    pool.addresses.Store(addresses, askedAt);
  }

  auto tried = co_await (net::ConnectEach(ex, std::move(addresses)) || timer.async_wait(kNoThrow));
  if (tried.index() == 1) co_return DialOutcome{Kind::kTimeout, nullptr, {}};
  net::ConnectAttempt attempt = std::get<0>(std::move(tried));
  if (attempt.socket) {
    pool.addresses.Prefer(attempt.lastTried);
    co_return DialOutcome{Kind::kOk, std::make_shared<Connection>(std::move(*attempt.socket)), {}};
  }
  pool.addresses.Forget();
  if (attempt.refused) co_return DialOutcome{Kind::kRefused, nullptr, {}};
  co_return DialOutcome{Kind::kOther, nullptr, ConnectCause(port, attempt.error)};
}

struct HeadOutcome {
  beast::error_code ec;
  bool responseStarted = false;  // a byte of a response arrived
  bool bodyUnsent = false;       // the server answered before "100 Continue"
};

// Reads response heads until a final one (or, with stopAtContinue, a 100).
// Other interim answers (102, 103) carry nothing for the relay.
asio::awaitable<void> readHead(Connection& c, HeadOutcome& out, bool isHead, bool stopAtContinue) {
  if (c.buffer.capacity() == 0) {
    // The read room is taken once the answer starts to arrive: a request
    // still waiting for a slow server holds none.
    auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) {
      out.ec = ec;
      co_return;
    }
    c.buffer.reserve(kHeadReadSize);
  }
  for (;;) {
    ResponseReader& reader = c.reader.emplace(isHead, c.fields);
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, reader, kNoThrow);
    if (reader.got_some() || c.buffer.size() > 0) out.responseStarted = true;
    if (ec) {
      out.ec = ec;
      co_return;
    }
    const int status = reader.status();
    if (status == 100 && stopAtContinue) co_return;
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return;
  }
}

asio::awaitable<HeadOutcome> sendAndReadHead(Connection& c, Request& msg, const RequestPlan& plan,
                                             bool isHead, Clock::time_point expectUntil) {
  HeadOutcome out;
  http::request_serializer<http::string_body> sr(msg);
  if (plan.expectContinue) {
    auto [ec, n] = co_await http::async_write_header(c.socket, sr, kNoThrow);
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    // The body waits for the server's word, but not for long: a server that
    // ignores Expect gets the body after the wait.
    asio::steady_timer timer(c.socket.get_executor(), expectUntil);
    auto woke =
        co_await (c.socket.async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    if (woke.index() == 0) {
      co_await readHead(c, out, isHead, true);
      if (out.ec) co_return out;
      if (c.reader->status() != 100) {
        out.bodyUnsent = true;  // a final answer without the body
        co_return out;
      }
    }
  }
  auto [ec, n] = co_await http::async_write(c.socket, sr, kNoThrow);
  if (ec) {
    out.ec = ec;
    co_return out;
  }
  co_await readHead(c, out, isHead, false);
  co_return out;
}

// Reads the rest of the answer after its head into `collected`; the cause
// when that fails. At the limit the rest of the body is left unread (the
// collector is then cut, and the connection cannot serve another request).
asio::awaitable<MaybeError> readBody(Connection& c, BodyCollector& collected) {
  ResponseReader& p = *c.reader;
  p.consumeBodyWith(collected);
  if (!p.is_done()) {
    const auto announced = p.content_length();
    if (!announced || *announced > c.buffer.size()) c.buffer.reserve(kReadSize);
    auto [ec, n] = co_await http::async_read(c.socket, c.buffer, p, kNoThrow);
    if (p.consumerError()) co_return *p.consumerError();
    if (ec && !p.stopped()) {
      if (c.timedOut) ec = beast::error::timeout;
      co_return Error(BodyCause(ec, kHeadLimit));
    }
    if (p.stopped()) collected.MarkCut();
  }
  co_return collected.Finish();
}

ForwardResult failed(Error e) {
  ForwardResult r;
  r.error = std::move(e);
  return r;
}

ForwardResult failed(ForwardFailure kind, FailureDetail detail = {}) {
  return failed(ForwardError(kind, std::move(detail)));
}

const std::string& userAgent() {
  static const std::string text = "Burrowlink/" + std::string(Version);
  return text;
}

struct Context {
  asio::any_io_executor executor;
  std::int64_t port = 0;
  std::string base;
  ForwardTimings timings;
  std::shared_ptr<Pool> pool;
};

// One request, ready for the wire.
struct Outgoing {
  std::string method;  // GET for an empty one
  std::string url;     // for failure texts
  RequestPlan plan;
  Request msg;
};

// Decodes the body and builds the request, before any connection is
// touched: a request that fails here never reaches the local server.
Result<Outgoing> prepare(const Context& ctx, HTTPRequestPayload& req) {
  // Body first: a body that does not decode fails before anything else.
  std::string body;
  if (req.Body && !req.Body->empty()) {
    auto decoded = Base64Decode(*req.Body);
    if (!decoded) return ForwardError(ForwardFailure::kDecodeBody, {.cause = decoded.error()});
    body = std::move(*decoded);
    req.Body.reset();  // only the bytes travel on
  }
  const bool hasBody = !body.empty();

  Outgoing out;
  out.method = req.Method.empty() ? "GET" : req.Method;
  if (!IsToken(out.method))
    return ForwardError(ForwardFailure::kBuildRequest, {.cause = Error("invalid method " + Quote(out.method))});
  auto target = BuildRequestTarget(ctx.base, req.Path);
  if (!target) return ForwardError(ForwardFailure::kBuildRequest, {.cause = target.error()});
  out.url = ctx.base + *target;
  if (ctx.port < 0) {
    return ForwardError(ForwardFailure::kBuildRequest,
                        {.cause = Error("parse " + Quote(out.url) + ": invalid port " +
                                        Quote(":" + std::to_string(ctx.port)) + " after host")});
  }

  auto plan = PlanRequest(out.method, req.Headers,
                          hasBody ? std::optional<std::uint64_t>(body.size()) : std::nullopt, ctx.port,
                          userAgent());
  if (!plan) {
    return ForwardError(ForwardFailure::kRequestFailed,
                        {.cause = plan.error(), .method = req.Method, .url = out.url});
  }
  out.plan = std::move(*plan);

  Request& msg = out.msg;
  msg.method_string(out.method);
  msg.target(*target);
  msg.version(11);
  for (const auto& [name, value] : out.plan.fields) msg.insert(name, value);
  switch (out.plan.framing) {
    case RequestPlan::Framing::kLength:
      msg.content_length(out.plan.length);
      break;
    case RequestPlan::Framing::kChunked:
      msg.chunked(true);
      break;
    case RequestPlan::Framing::kNone:
      break;
  }
  msg.body() = std::move(body);
  return out;
}

asio::awaitable<ForwardResult> forward(Context ctx, HTTPRequestPayload req) {
  auto prepared = prepare(ctx, req);
  if (!prepared) co_return failed(prepared.error());
  const std::string& method = prepared->method;
  const RequestPlan& plan = prepared->plan;
  auto requestFailed = [&](std::string cause) {
    return failed(ForwardFailure::kRequestFailed,
                  {.cause = Error(std::move(cause)), .method = req.Method, .url = prepared->url});
  };

  const bool isHead = method == "HEAD";
  const auto deadline = Clock::now() + ctx.timings.exchangeLimit;

  ConnPtr conn;
  HeadOutcome head;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? takeIdle(*ctx.pool) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      DialOutcome d = co_await dial(ctx.executor, *ctx.pool, ctx.port, deadline);
      switch (d.kind) {
        case DialOutcome::Kind::kOk:
          break;
        case DialOutcome::Kind::kRefused:
          co_return failed(ForwardFailure::kNotRunning, {.port = ctx.port});
        case DialOutcome::Kind::kTimeout:
          co_return failed(ForwardFailure::kTimedOut);
        case DialOutcome::Kind::kOther:
          co_return requestFailed(std::move(d.cause));
      }
      conn = std::move(d.conn);
    }
    armDeadline(conn, deadline);
    const auto expectUntil = std::min(deadline, Clock::now() + ctx.timings.expectContinueWait);
    head = co_await sendAndReadHead(*conn, prepared->msg, plan, isHead, expectUntil);
    if (!head.ec) break;
    const bool timedOut = conn->timedOut;
    closeConnection(*conn);
    switch (AfterHeadFailure(timedOut, reused, IsSafeToRepeat(method), head.responseStarted)) {
      case HeadFailureAction::kTimedOut:
        co_return failed(ForwardFailure::kTimedOut);
      case HeadFailureAction::kRetryFresh:
        continue;
      case HeadFailureAction::kFail:
        co_return requestFailed(HeadCause(head.ec, kHeadLimit));
    }
  }

  // From here the connection is closed on every way out unless it goes back
  // to the pool at the very end.
  ResponseReader& p = *conn->reader;
  const int status = p.status();
  const bool gunzip = ShouldGunzip(plan.addedGzip, p.is_done(), conn->fields.First("content-encoding"));
  HeaderMap headers = CollectResponseHeaders(conn->fields, gunzip);

  BodyCollector collected(gunzip, p.content_length());
  MaybeError cause = co_await readBody(*conn, collected);
  if (cause) {
    closeConnection(*conn);
    co_return failed(ForwardFailure::kReadResponse, {.cause = std::move(*cause)});
  }

  const ExchangeEnd end{.status = status,
                        .bodyRead = p.is_done(),
                        .bodyCut = collected.Cut(),
                        .keepAlive = p.keep_alive(),
                        .requestClose = plan.closeAfter,
                        .bodyUnsent = head.bodyUnsent,
                        .bytesLeftOver = conn->buffer.size() > 0};
  // A deadline that passed after the last read has closed the socket.
  if (CanReuse(end) && conn->socket.is_open()) {
    putIdle(ctx.pool, std::move(conn));
  } else {
    closeConnection(*conn);
  }

  ForwardResult result;
  result.status = status;
  result.headers = std::move(headers);
  if (std::string text = collected.Text(); !text.empty()) result.body = std::move(text);
  co_return result;
}

}  // namespace

struct LocalProxy::Impl {
  Impl(asio::any_io_executor ex, ForwardTimings t) : executor(std::move(ex)), timings(t) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::any_io_executor executor;
  ForwardTimings timings;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  ~Impl() {
    pool->closed = true;
    for (auto& c : pool->idle.Drain()) closeConnection(*c);
  }
};

LocalProxy::LocalProxy(asio::any_io_executor executor, std::int64_t port)
    : LocalProxy(std::move(executor), port, ForwardTimings{}) {}

LocalProxy::LocalProxy(asio::any_io_executor executor, std::int64_t port, ForwardTimings timings)
    : targetURL_("http://localhost:" + std::to_string(port)),
      impl_(std::make_unique<Impl>(std::move(executor), timings)) {}

LocalProxy::~LocalProxy() = default;

std::int64_t LocalProxy::extractPort() const {
  // The third piece of the URL split at ":" ("http", "//localhost", "8080").
  std::string_view rest(targetURL_);
  std::size_t pieces = 1;
  std::string_view third;
  while (pieces < 3) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return 80;
    rest.remove_prefix(colon + 1);
    ++pieces;
  }
  third = rest.substr(0, rest.find(':'));
  if (third.size() > 1 && third.front() == '+' && third[1] != '-') third.remove_prefix(1);
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(third.data(), third.data() + third.size(), port);
  if (ec != std::errc() || end != third.data() + third.size()) return 0;
  return port;
}

asio::awaitable<ForwardResult> LocalProxy::Forward(HTTPRequestPayload req) {
  // The frame gets its own copies, and a share of the pool, so it does not
  // lean on this object while it waits.
  Context ctx{impl_->executor, extractPort(), targetURL_, impl_->timings, impl_->pool};
  co_return co_await forward(std::move(ctx), std::move(req));
}

std::unique_ptr<LocalProxy> NewLocalProxy(asio::any_io_executor executor, std::int64_t port) {
  return std::make_unique<LocalProxy>(std::move(executor), port);
}

}  // namespace burrow::agent
