#include "common/quote.hpp"
#include "agent/forward.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <functional>
#include <mutex>
#include <vector>

#include "common/base64.hpp"
#include "agent/gzip.hpp"
#include "agent/http_pool.hpp"
#include "agent/http_text.hpp"
#include "agent/local_url.hpp"
#include "agent/forward_body.hpp"
#include "agent/forward_request.hpp"
#include "common/version.hpp"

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

constexpr std::uint64_t kBodyLimit = 52'428'800;  // 50 MiB of response body
constexpr std::uint32_t kHeadLimit = 1 << 20;     // 1 MiB of response head
constexpr std::size_t kMaxIdle = 2;
constexpr std::chrono::seconds kIdleTimeout{90};
constexpr std::string_view kTimedOut = "local server timed out after 25s";
constexpr std::array<std::string_view, 4> kHopByHop = {"connection", "keep-alive", "transfer-encoding",
                                                       "upgrade"};

using Request = http::request<http::string_body>;

// Reads one response. Beast's own response parser keeps the header lines in
// its field container, whose values are limited to 64 KiB and which throws
// beyond that, and hands the body over through a body type. This one keeps
// the header lines as plain strings (the head as a whole is bounded by the
// parser's header limit) and passes each piece of body straight to a
// consumer, which turns it into Base64 as it comes: the raw body is never
// held whole.
class ResponseReader final : public http::basic_parser<false> {
 public:
  // Takes one piece of body; an error stops the read.
  using Consumer = std::function<MaybeError(std::string_view)>;

  explicit ResponseReader(bool isHead) {
    header_limit(kHeadLimit);
    // The body is cut at our own limit by the consumer; the parser's own
    // limit would fail the exchange instead.
    body_limit(boost::none);
    if (isHead) skip(true);
  }

  void consumeBodyWith(Consumer c) { consumer_ = std::move(c); }
  // Ends the read after this piece: the consumer wants no more.
  void stopAfterThisPiece() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  const MaybeError& consumerError() const { return consumerError_; }

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status_ = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer lines of a chunked body arrive here too; they are not headers.
    if (!headerDone_) fields_.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    if (consumer_) {
      if (auto err = consumer_(std::string_view(body.data(), body.size()))) {
        consumerError_ = std::move(err);
        ec = http::error::body_limit;  // any error ends the read; consumerError_ tells which
        return body.size();
      }
    }
    if (stopped_) ec = http::error::body_limit;
    return body.size();
  }

  Consumer consumer_;
  bool stopped_ = false;
  MaybeError consumerError_;
  int status_ = 0;
  bool headerDone_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::uint64_t idleEpoch = 0;  // bumped on every return to the pool
};
using ConnPtr = std::shared_ptr<Connection>;

struct Pool {
  std::mutex mu;
  IdlePool<ConnPtr> idle{kMaxIdle, kIdleTimeout};
  bool closed = false;
};

// An idle keep-alive connection must have nothing to read: bytes or EOF
// waiting on it mean the server closed it (or broke the protocol), and a
// request sent on it would be lost.
bool isAlive(Connection& c) {
  auto& s = c.stream.socket();
  beast::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  beast::error_code ignored;
  s.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

// Watches one idle connection: it is closed when the server closes it (the
// socket turns readable) or when it has been idle for 90 s. Taking the
// connection from the pool cancels the wait; the epoch tells a watch that
// woke late from the watch of a later idle period.
asio::awaitable<void> watchIdle(std::shared_ptr<Pool> pool, ConnPtr c, std::uint64_t epoch) {
  {
    std::lock_guard lock(pool->mu);
    if (c->idleEpoch != epoch || !pool->idle.Contains(c)) co_return;
  }
  asio::steady_timer timer(c->stream.get_executor(), kIdleTimeout);
  co_await (c->stream.socket().async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
  bool ours = false;
  {
    std::lock_guard lock(pool->mu);
    ours = c->idleEpoch == epoch && pool->idle.Remove(c);
  }
  if (ours) c->stream.close();
}

void putIdle(const std::shared_ptr<Pool>& pool, ConnPtr c) {
  c->stream.expires_never();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(pool->mu);
    if (pool->closed || !pool->idle.Put(c, Clock::now())) {
      c->stream.close();
      return;
    }
    epoch = ++c->idleEpoch;
  }
  auto ex = c->stream.get_executor();
  asio::co_spawn(ex, watchIdle(pool, std::move(c), epoch), asio::detached);
}

ConnPtr takeIdle(Pool& pool) {
  for (;;) {
    ConnPtr c;
    {
      std::lock_guard lock(pool.mu);
      auto taken = pool.idle.Take(Clock::now());
      if (!taken) return nullptr;
      c = std::move(*taken);
      ++c->idleEpoch;
    }
    beast::error_code ec;
    c->stream.socket().cancel(ec);  // ends its idle watch
    if (isAlive(*c)) return c;
    c->stream.close();
  }
}

struct DialOutcome {
  enum class Kind { kOk, kRefused, kTimeout, kOther };
  Kind kind = Kind::kOther;
  ConnPtr conn;
  std::string cause;
};

// Resolves localhost and tries each address in turn. The port counts as not
// running when every address failed and at least one refused: a machine
// where ::1 is unreachable and 127.0.0.1 refuses has nothing listening.
asio::awaitable<DialOutcome> dial(asio::any_io_executor ex, std::int64_t port, Clock::time_point deadline) {
  using Kind = DialOutcome::Kind;
  if (port > 65535)
    co_return DialOutcome{Kind::kOther, nullptr,
                          "dial tcp: address " + std::to_string(port) + ": invalid port"};
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // No AI_ADDRCONFIG: on a machine with only loopback interfaces it would
  // hide localhost's own addresses.
  auto resolved = co_await (
      resolver.async_resolve("localhost", std::to_string(port), tcp::resolver::numeric_service, kNoThrow) ||
      timer.async_wait(kNoThrow));
  if (resolved.index() == 1) co_return DialOutcome{Kind::kTimeout, nullptr, {}};
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) co_return DialOutcome{Kind::kOther, nullptr, "dial tcp: lookup localhost: " + rec.message()};

  bool refused = false;
  beast::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto c = std::make_shared<Connection>(ex);
    c->stream.expires_at(deadline);
    auto [ec] = co_await c->stream.async_connect(entry.endpoint(), kNoThrow);
    if (!ec) {
      c->stream.socket().set_option(tcp::no_delay(true), ec);
      co_return DialOutcome{Kind::kOk, std::move(c), {}};
    }
    if (ec == beast::error::timeout) co_return DialOutcome{Kind::kTimeout, nullptr, {}};
    if (ec == asio::error::connection_refused) refused = true;
    last = ec;
  }
  if (refused) co_return DialOutcome{Kind::kRefused, nullptr, {}};
  co_return DialOutcome{Kind::kOther, nullptr,
                        "dial tcp localhost:" + std::to_string(port) + ": " + last.message()};
}

struct HeadOutcome {
  beast::error_code ec;
  bool responseStarted = false;  // a byte of a response arrived
  bool bodyUnsent = false;       // the server answered before "100 Continue"
  std::unique_ptr<ResponseReader> parser;
};

// Reads response heads until a final one (or, with stopAtContinue, a 100).
// Other interim answers (102, 103) carry nothing for the relay.
asio::awaitable<void> readHead(Connection& c, HeadOutcome& out, bool isHead, bool stopAtContinue) {
  for (;;) {
    out.parser = std::make_unique<ResponseReader>(isHead);
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, *out.parser, kNoThrow);
    if (out.parser->got_some() || c.buffer.size() > 0) out.responseStarted = true;
    if (ec) {
      out.ec = ec;
      co_return;
    }
    const int status = out.parser->status();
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
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, kNoThrow);
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    // The body waits for the server's word, but not for long: a server that
    // ignores Expect gets the body after the wait.
    asio::steady_timer timer(c.stream.get_executor(), expectUntil);
    auto woke = co_await (c.stream.socket().async_wait(tcp::socket::wait_read, kNoThrow) ||
                          timer.async_wait(kNoThrow));
    if (woke.index() == 0) {
      co_await readHead(c, out, isHead, true);
      if (out.ec) co_return out;
      if (out.parser->status() != 100) {
        out.bodyUnsent = true;  // a final answer without the body
        co_return out;
      }
    }
  }
  auto [ec, n] = co_await http::async_write(c.stream, sr, kNoThrow);
  if (ec) {
    out.ec = ec;
    co_return out;
  }
  co_await readHead(c, out, isHead, false);
  co_return out;
}

std::string headCause(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream) return "server closed the connection without answering";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::header_limit)
    return "response head larger than " + std::to_string(kHeadLimit) + " bytes";
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return ec.message();
}

std::string bodyCause(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out while the body was still arriving";
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return "unexpected EOF";
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return ec.message();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-case names, hop-by-hop headers dropped, repeated headers joined in
// the order received.
HeaderMap collectHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
  HeaderMap out;
  for (const auto& [rawName, value] : fields) {
    std::string name = lowerASCII(rawName);
    if (std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end()) continue;
    auto [it, fresh] = out.try_emplace(std::move(name), value);
    if (!fresh) {
      it->second += ", ";
      it->second += value;
    }
  }
  return out;
}

// The first value of a header, any letter case.
std::string_view firstValue(const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

ForwardResult failed(Error e) {
  ForwardResult r;
  r.error = std::move(e);
  return r;
}

struct Context {
  asio::any_io_executor executor;
  std::int64_t port = 0;
  std::string base;
  ForwardTimings timings;
  std::shared_ptr<Pool> pool;
};

asio::awaitable<ForwardResult> forward(Context ctx, HTTPRequestPayload req) {
  // Body first: a body that does not decode fails before anything else.
  std::string body;
  if (req.Body && !req.Body->empty()) {
    auto decoded = Base64Decode(*req.Body);
    if (!decoded) co_return failed(Error::Wrap("decode body", decoded.error()));
    body = std::move(*decoded);
    req.Body.reset();  // only the bytes travel on
  }
  const bool hasBody = !body.empty();

  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!IsToken(method))
    co_return failed(Error::Wrap("build request", Error("invalid method " + Quote(method))));
  auto target = BuildRequestTarget(ctx.base, req.Path);
  if (!target) co_return failed(Error::Wrap("build request", target.error()));
  const std::string url = ctx.base + *target;
  if (ctx.port < 0) {
    co_return failed(
        Error::Wrap("build request", Error("parse " + Quote(url) + ": invalid port " +
                                           Quote(":" + std::to_string(ctx.port)) + " after host")));
  }
  auto requestFailed = [&](std::string_view cause) {
    return Error::Wrap("request failed",
                       Error(MethodForError(req.Method) + " " + Quote(url) + ": " + std::string(cause)));
  };

  const std::string userAgent = "Burrowlink/" + std::string(Version);
  auto plan =
      PlanRequest(method, req.Headers, hasBody ? std::optional<std::uint64_t>(body.size()) : std::nullopt,
                  ctx.port, userAgent);
  if (!plan) co_return failed(requestFailed(plan.error().message));

  Request msg;
  msg.method_string(method);
  msg.target(*target);
  msg.version(11);
  for (const auto& [name, value] : plan->fields) msg.insert(name, value);
  switch (plan->framing) {
    case RequestPlan::Framing::kLength:
      msg.content_length(plan->length);
      break;
    case RequestPlan::Framing::kChunked:
      msg.chunked(true);
      break;
    case RequestPlan::Framing::kNone:
      break;
  }
  msg.body() = std::move(body);

  const bool isHead = method == "HEAD";
  const auto deadline = Clock::now() + ctx.timings.exchangeLimit;

  // A pooled connection can have been closed by the server just as the
  // request went out; then no byte of an answer arrives. Safe methods are
  // sent once more on a fresh connection in that case, nothing else is.
  const bool safeToRepeat = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
  ConnPtr conn;
  HeadOutcome head;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? takeIdle(*ctx.pool) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      DialOutcome d = co_await dial(ctx.executor, ctx.port, deadline);
      switch (d.kind) {
        case DialOutcome::Kind::kOk:
          break;
        case DialOutcome::Kind::kRefused:
          co_return failed(Error("port " + std::to_string(ctx.port) +
                                 " is not running \xe2\x80\x94 start your local server first"));
        case DialOutcome::Kind::kTimeout:
          co_return failed(Error(std::string(kTimedOut)));
        case DialOutcome::Kind::kOther:
          co_return failed(requestFailed(d.cause));
      }
      conn = std::move(d.conn);
    }
    conn->stream.expires_at(deadline);
    const auto expectUntil = std::min(deadline, Clock::now() + ctx.timings.expectContinueWait);
    head = co_await sendAndReadHead(*conn, msg, *plan, isHead, expectUntil);
    if (!head.ec) break;
    conn->stream.close();
    if (head.ec == beast::error::timeout) co_return failed(Error(std::string(kTimedOut)));
    if (reused && safeToRepeat && !head.responseStarted) continue;
    co_return failed(requestFailed(headCause(head.ec)));
  }

  // From here the connection is closed on every way out unless it goes back
  // to the pool at the very end.
  ResponseReader& p = *head.parser;
  const int status = p.status();
  HeaderMap headers = collectHeaders(p.fields());
  const bool gunzip =
      plan->addedGzip && !p.is_done() && EqualFold(firstValue(p.fields(), "content-encoding"), "gzip");
  if (gunzip) {
    headers.erase("content-encoding");
    headers.erase("content-length");
  }

  Base64BodySink sink(kBodyLimit);
  if (!gunzip && p.content_length()) sink.Reserve(*p.content_length());
  std::optional<GzipDecoder> gz;
  if (gunzip) gz.emplace();
  // At the limit the rest of the body is left unread; the connection then
  // cannot serve another request and is closed below.
  bool cut = false;
  p.consumeBodyWith([&](std::string_view piece) -> MaybeError {
    if (gz) {
      auto err = gz->Write(piece, [&](std::string_view out) {
        if (sink.Append(out)) return true;
        cut = true;
        return false;
      });
      if (err) return err;
    } else if (!sink.Append(piece)) {
      cut = true;
    }
    if (sink.Full()) p.stopAfterThisPiece();
    return std::nullopt;
  });

  if (!p.is_done()) {
    auto [ec, n] = co_await http::async_read(conn->stream, conn->buffer, p, kNoThrow);
    if (p.consumerError()) {
      conn->stream.close();
      co_return failed(Error::Wrap("read response", *p.consumerError()));
    }
    if (ec && !p.stopped()) {
      conn->stream.close();
      co_return failed(Error::Wrap("read response", Error(bodyCause(ec))));
    }
    cut = cut || p.stopped();
  }
  if (gz && !cut) {
    if (auto err = gz->Finish()) {
      conn->stream.close();
      co_return failed(Error::Wrap("read response", std::move(*err)));
    }
  }

  const bool reusable = !cut && p.is_done() && p.keep_alive() && !plan->closeAfter && !head.bodyUnsent &&
                        conn->buffer.size() == 0 && status != 101;
  if (reusable) {
    conn->buffer.shrink_to_fit();  // a large head need not stay allocated while idle
    putIdle(ctx.pool, std::move(conn));
  } else {
    conn->stream.close();
  }

  ForwardResult result;
  result.status = status;
  result.headers = std::move(headers);
  if (std::string text = sink.Finish(); !text.empty()) result.body = std::move(text);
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
    std::vector<ConnPtr> idle;
    {
      std::lock_guard lock(pool->mu);
      pool->closed = true;
      idle = pool->idle.Drain();
    }
    for (auto& c : idle) c->stream.close();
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
