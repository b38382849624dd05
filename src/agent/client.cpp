#include "agent/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/base64.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::agent {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// The body of the 502 that answers a request the local server could not:
// {"error":"Local server unavailable","detail":"<the error's text>"}, the
// text escaped only as JSON requires, so its bytes are the error's own.
std::string unavailableBody(std::string_view detail) {
  std::string out = R"({"error":"Local server unavailable","detail":)";
  json::appendStringMinimal(out, detail);
  out += '}';
  return out;
}

}  // namespace

Client::Client(asio::any_io_executor executor, Config cfg)
    : executor_(executor),
      config(std::move(cfg)),
      proxy(NewLocalProxy(executor, config.LocalPort)),
      mu(executor),
      registered(executor, 1),
      disconnected(executor, 1),
      ctx(executor),
      stopWritten_(executor, asio::steady_timer::time_point::max()) {
  forward_ = [this](HTTPRequestPayload req) { return proxy->Forward(std::move(req)); };
}

Client::Client(asio::any_io_executor executor, Config cfg, ForwardFunction forward)
    : Client(executor, std::move(cfg)) {
  forward_ = std::move(forward);
}

std::unique_ptr<Client> NewClient(asio::any_io_executor executor, Config config) {
  return std::make_unique<Client>(executor, std::move(config));
}

// The loop holds no rule of its own: each action of the machine is done
// in order (close the attempt's socket, print, one operation), and the
// operation's outcome is the next event.
asio::awaitable<MaybeError> Client::Start() {
  using Op = LoopAction::Op;
  ReconnectFsm fsm(config.RelayURL, config.LocalPort);
  std::shared_ptr<net::WsConnection> ws;
  LoopEvent event;
  for (;;) {
    LoopAction action = fsm.resume(event, ctx.raised(), std::chrono::steady_clock::now());
    if (action.closeSocket && ws) ws->CloseSocket();
    for (const auto& line : action.say) console::Out(line);
    switch (action.op) {
      case Op::finish: co_return std::nullopt;
      case Op::backOff: event = co_await backOff(action.wait); break;
      case Op::dial: event = co_await dial(ws); break;
      case Op::sendRegister: event = co_await sendRegister(ws); break;
      case Op::awaitAck: event = co_await awaitAck(action.deadline); break;
      case Op::awaitEnd: event = co_await awaitEnd(); break;
    }
  }
}

namespace {

LoopEvent eventOf(LoopEvent::Kind kind, std::string text = {}, Generation gen = 0) {
  LoopEvent e;
  e.kind = kind;
  e.text = std::move(text);
  e.gen = gen;
  return e;
}

}  // namespace

asio::awaitable<LoopEvent> Client::backOff(std::chrono::seconds wait) {
  asio::steady_timer timer(executor_, wait);
  auto woke = co_await (timer.async_wait(as_tuple(use_awaitable)) || ctx.wait());
  co_return eventOf(woke.index() == 0 ? LoopEvent::Kind::timerFired : LoopEvent::Kind::cancelled);
}

// Dials and makes the new connection the current one. The dial does not
// observe the cancellation; its own 45-second limit ends it.
asio::awaitable<LoopEvent> Client::dial(std::shared_ptr<net::WsConnection>& ws) {
  ws.reset();
  auto dialed = co_await net::Dial(executor_, config.RelayURL);
  if (!dialed) co_return eventOf(LoopEvent::Kind::dialFailed, dialed.error().message);
  ws = dialed.value();

  if (!co_await mu.Lock()) co_return eventOf(LoopEvent::Kind::cancelled);
  Generation gen = 0;
  {
    net::WriteGuard guard(mu);
    conn = ws;
    gen = ++currentGen_;
  }
  // From here on readers of older connections no longer post; whatever they
  // left behind is dropped.
  drainQueues();
  co_return eventOf(LoopEvent::Kind::dialed, {}, gen);
}

asio::awaitable<LoopEvent> Client::sendRegister(std::shared_ptr<net::WsConnection> ws) {
  asio::co_spawn(executor_, runMessageLoop(std::move(ws), currentGen_), asio::detached);

  RegisterMessage reg{std::string(kRegister),
                      RegisterPayload{config.Subdomain, config.Version, config.Token,
                                      config.Domain}};
  if (auto err = co_await sendJSON(reg))
    co_return eventOf(LoopEvent::Kind::registerFailed, err->message);
  co_return eventOf(LoopEvent::Kind::registerSent);
}

asio::awaitable<LoopEvent> Client::awaitAck(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(executor_, deadline);
  auto woke = co_await (ctx.wait() || timer.async_wait(as_tuple(use_awaitable)) ||
                        registered.async_receive(as_tuple(use_awaitable)));
  if (woke.index() == 0) co_return eventOf(LoopEvent::Kind::cancelled);
  if (woke.index() == 1) co_return eventOf(LoopEvent::Kind::timerFired);
  auto [ec, ack] = std::get<2>(std::move(woke));
  // A failed take counts as no connection's acknowledgement (generations
  // start at 1).
  LoopEvent e = eventOf(LoopEvent::Kind::acknowledged, {}, ec ? 0 : ack.gen);
  e.ack = std::move(ack.payload);
  co_return e;
}

asio::awaitable<LoopEvent> Client::awaitEnd() {
  auto woke = co_await (ctx.wait() || disconnected.async_receive(as_tuple(use_awaitable)));
  if (woke.index() == 0) co_return eventOf(LoopEvent::Kind::cancelled);
  auto [ec, gen] = std::get<1>(woke);
  co_return eventOf(LoopEvent::Kind::disconnected, {}, ec ? 0 : gen);
}

void Client::drainQueues() {
  while (registered.try_receive([](boost::system::error_code, Ack) {})) {
  }
  while (disconnected.try_receive([](boost::system::error_code, Generation) {})) {
  }
}

asio::awaitable<void> Client::runMessageLoop(std::shared_ptr<net::WsConnection> ws,
                                             Generation gen) {
  try {
    for (;;) {
      auto msg = co_await ws->ReadMessage();
      if (!msg) {
        int code = msg.error().closeCode;
        // Once the client is stopping, its own close of the socket is what
        // ends the read: no failure to report.
        if (code != 1000 && code != 1001 && !ctx.raised()) {
          console::Out("[Agent] Read error: " + msg.error().message + "\n");
        }
        break;
      }
      IncomingMessage base;
      if (!ReadIncoming(msg.value(), base)) continue;
      co_await handleMessage(base, *ws, gen);
    }
  } catch (const std::exception& e) {
    console::Out(std::string("[Agent] Read error: ") + e.what() + "\n");
  }
  if (gen == currentGen_) {
    disconnected.try_send(boost::system::error_code{}, gen);
  }
}

asio::awaitable<void> Client::handleMessage(const IncomingMessage& base, net::WsConnection& ws,
                                            Generation gen) {
  const std::string& type = base.Type;
  if (type == kPing) {
    co_await sendPong();
  } else if (type == kHTTPRequest) {
    HTTPRequestPayload payload;
    if (!ReadHTTPRequestPayload(base.Payload, payload)) co_return;
    asio::co_spawn(executor_, handleHTTPRequest(std::move(payload)), asio::detached);
  } else if (type == kRegisterAck) {
    RegisterAckPayload payload;
    if (!ReadRegisterAckPayload(base.Payload, payload)) co_return;
    if (gen == currentGen_) {
      registered.try_send(boost::system::error_code{}, Ack{gen, std::move(payload)});
    }
  } else if (type == kRegisterError) {
    RegisterErrorPayload payload;
    (void)ReadRegisterErrorPayload(base.Payload, payload);  // what could be read is used
    RegisterErrorOutcome outcome = OnRegisterError(payload);
    for (const auto& line : outcome.say) console::Out(line);
    if (outcome.stop) {
      ctx.raise();
      ws.CloseSocket();
    }
  } else {
    console::Out("[Agent] Unknown message: " + type + "\n");
  }
}

asio::awaitable<void> Client::handleHTTPRequest(HTTPRequestPayload payload) {
  // However the task ends, it counts out; the last task of a large burst
  // hands the burst's freed memory back to the system.
  struct CountedOut {
    InFlight& inFlight;
    ~CountedOut() {
      if (inFlight.Ended()) platform::ReleaseFreeMemory();
    }
  };
  inFlight_.Started();
  CountedOut countedOut{inFlight_};

  std::string requestID = payload.RequestID;
  std::string method = payload.Method;
  std::string path = payload.Path;
  console::Out("[Proxy] → " + method + " " + path + "\n");

  ForwardResult res = co_await forwardCaught(std::move(payload));
  if (res.error) {
    console::Out("[Proxy] ✗ " + res.error->message + "\n");
    std::string detail = unavailableBody(res.error->message);
    HeaderMap headers;
    headers.emplace("content-type", "application/json");
    co_await sendHTTPResponse(std::move(requestID), 502, std::move(headers),
                              Base64Encode(detail));
    co_return;
  }
  console::Out("[Proxy] ✓ " + std::to_string(res.status) + " " + method + " " + path + "\n");
  co_await sendHTTPResponse(std::move(requestID), res.status, std::move(res.headers),
                            std::move(res.body));
}

// A request task is spawned detached, where an exception would vanish and
// leave the relay waiting for an answer that never comes. An exception out
// of the exchange is therefore a failed exchange like any other: its text
// becomes the cross line and the detail of the 502.
asio::awaitable<ForwardResult> Client::forwardCaught(HTTPRequestPayload payload) {
  ForwardResult failed;
  try {
    co_return co_await forward_(std::move(payload));
  } catch (const std::exception& e) {
    failed.error = Error(e.what());
  } catch (...) {
    failed.error = Error("unknown exception");
  }
  co_return failed;
}

asio::awaitable<void> Client::sendHTTPResponse(std::string requestID, std::int64_t status,
                                               HeaderMap headers,
                                               std::optional<std::string> body) {
  HTTPResponseMessage msg{std::string(kHTTPResponse),
                          HTTPResponsePayload{std::move(requestID), status, std::move(headers),
                                              std::nullopt}};
  if (!body) {
    (void)co_await sendJSON(msg);
    co_return;
  }
  // A body can be tens of megabytes of Base64: it goes out in place between
  // the serialised head and tail instead of being copied into the message.
  msg.Payload.Body = std::string();
  SplitMessage split = SerializeHTTPResponseAroundBody(msg);
  std::string_view pieces[] = {split.head, *body, split.tail};
  (void)co_await writeText(pieces);
}

asio::awaitable<MaybeError> Client::sendJSON(const RegisterMessage& m) {
  std::string text = Serialize(m);
  std::string_view pieces[] = {text};
  co_return co_await writeText(pieces);
}

asio::awaitable<MaybeError> Client::sendJSON(const HTTPResponseMessage& m) {
  std::string text = Serialize(m);
  std::string_view pieces[] = {text};
  co_return co_await writeText(pieces);
}

asio::awaitable<MaybeError> Client::sendPong() {
  std::string text = SerializePong();
  std::string_view pieces[] = {text};
  co_return co_await writeText(pieces);
}

asio::awaitable<MaybeError> Client::writeText(std::span<const std::string_view> pieces) {
  if (!co_await mu.Lock()) co_return Error("cancelled");
  net::WriteGuard guard(mu);
  // The connection current at the moment of the write, which may be a later
  // one than the connection a request arrived on.
  std::shared_ptr<net::WsConnection> ws = conn;
  if (!ws) co_return Error("not connected");
  co_return co_await ws->WriteText(pieces);
}

void Client::Stop() {
  asio::post(executor_, [this] { asio::co_spawn(executor_, stop(), asio::detached); });
}

asio::awaitable<void> Client::stop() {
  ctx.raise();
  ++stopsWriting_;
  if (co_await mu.Lock()) {
    net::WriteGuard guard(mu);
    if (conn) {
      (void)co_await conn->WriteClose(StopClosePayload());
      conn->CloseSocket();
    }
  }
  if (--stopsWriting_ == 0) stopWritten_.cancel();
}

asio::awaitable<void> Client::WaitStopWritten() {
  while (stopsWriting_ > 0) {
    co_await stopWritten_.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace burrow::agent
