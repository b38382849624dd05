#include "relay/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>

namespace burrow::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long the relay waits for the agent's answer to its close frame
// before it drops the connection anyway.
constexpr auto kCloseLinger = std::chrono::seconds(2);
}  // namespace

struct Tunnel::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<tunnel::HTTPResponsePayload> answer;
  bool ended = false;
};

Tunnel::Tunnel(asio::any_io_executor executor, std::uint64_t id,
               std::unique_ptr<net::ByteStream> stream, std::string peer, TunnelLimits limits)
    : executor_(executor),
      id_(id),
      stream_(std::move(stream)),
      peer_(std::move(peer)),
      limits_(limits),
      decoder_(true, limits.maxMessage),
      wake_(executor),
      tick_(executor) {}

Tunnel::~Tunnel() = default;

asio::awaitable<void> Tunnel::Run(std::string early, OnRegister onRegister, OnEnd onEnd) {
  lastHeard_ = Clock::now();
  decoder_.Feed(early);
  // Each task ends the tunnel when it stops, which makes the others stop.
  co_await (reader(onRegister) && writer() && keepAlive());
  end();
  onEnd(*this);
}

asio::awaitable<void> Tunnel::reader(OnRegister& onRegister) {
  // An idle tunnel reads into a small buffer; one that fills it grows it
  // for the burst and gives the memory back once traffic is quiet again,
  // so thousands of idle tunnels cost little.
  constexpr std::size_t kSmall = 1024;
  constexpr std::size_t kLarge = 128 * 1024;
  std::string buffer(kSmall, '\0');
  while (!ended_) {
    for (;;) {
      ws::Event event = decoder_.Next();
      if (std::holds_alternative<ws::NeedMore>(event)) break;
      lastHeard_ = Clock::now();
      if (auto* message = std::get_if<ws::DataMessage>(&event)) {
        if (auto reg = handleMessage(message->payload)) registered(co_await onRegister(*this, *reg));
      } else if (auto* ping = std::get_if<ws::Ping>(&event)) {
        enqueue({{ws::ServerFrame(ws::kPong, ping->payload)}, 0}, true);
      } else if (auto* close = std::get_if<ws::Close>(&event)) {
        if (closing_) {
          // The answer to our own close frame.
          end();
          co_return;
        }
        // Answered with the same status; the writer ends the tunnel once
        // the answer is out.
        Close(close->code.value_or(1000), "");
      } else if (auto* violation = std::get_if<ws::Violation>(&event)) {
        Close(1002, std::string(ws::ViolationClosePayload(violation->text).substr(2)));
        co_return;
      } else if (std::holds_alternative<ws::TooBig>(event)) {
        Close(1009, "message too big");
        co_return;
      }
      if (ended_) co_return;
    }
    auto [ec, n] = co_await stream_->ReadSome(asio::buffer(buffer));
    if (ec) {
      end();
      co_return;
    }
    decoder_.Feed(std::string_view(buffer.data(), n));
    if (n == buffer.size() && buffer.size() < kLarge) {
      buffer.assign(std::min(buffer.size() * 8, kLarge), '\0');
    } else if (n < kSmall && buffer.size() > kSmall) {
      buffer.assign(kSmall, '\0');
      buffer.shrink_to_fit();
      decoder_.Compact();
    }
  }
}

std::optional<tunnel::RegisterPayload> Tunnel::handleMessage(std::string& message) {
  // Answers are nearly all of the traffic: read as one first, so that a
  // large body is scanned once rather than for the envelope and again for
  // the record. The envelope alone is read only when that read failed.
  tunnel::HTTPResponseMessage response;
  const bool readWhole = tunnel::ReadHTTPResponse(message, response);
  tunnel::IncomingMessage envelope;
  if (response.Type == tunnel::kHTTPResponse) {
    // Bytes that do not even read as an envelope are dropped, as below.
    if (!readWhole && !tunnel::ReadIncoming(message, envelope)) return std::nullopt;
    if (!live_) return std::nullopt;
    // A record that fails to read still answers its request, with a status
    // no server may send, so the visitor gets a 502 instead of a wait.
    if (!readWhole) response.Payload.Status = -1;
    deliver(std::move(response));
    return std::nullopt;
  }
  if (!tunnel::ReadIncoming(message, envelope)) return std::nullopt;
  if (envelope.Type == tunnel::kRegister) {
    // One registration per connection; a later REGISTER is ignored.
    if (registered_) return std::nullopt;
    registered_ = true;
    tunnel::RegisterMessage reg;
    tunnel::ReadRegister(message, reg);
    return std::move(reg.Payload);
  }
  // PONG only counts as a sign of life; other types are not ours to act on.
  return std::nullopt;
}

void Tunnel::registered(RegisterOutcome outcome) {
  // A tunnel that ended while its registration was decided still takes the
  // identity it was given, so that its end undoes the registration.
  if (outcome.accepted) identity_ = std::move(outcome.identity);
  if (ended_) return;
  if (outcome.reply.empty()) {
    closeWith(1013, "try again later", false);
    return;
  }
  enqueue({{ws::ServerFrame(ws::kText, outcome.reply)}, 0}, false);
  if (outcome.accepted) {
    live_ = true;
    // The keep-alive waits out the registration window no longer; woken
    // after the writer, so the first PING follows the acknowledgement.
    tick_.cancel();
  } else {
    // Behind the refusal, so that the agent reads why.
    closeWith(1000, "registration refused", false);
  }
}

void Tunnel::deliver(tunnel::HTTPResponseMessage&& message) {
  auto it = pending_.find(message.Payload.RequestID);
  // An answer for a request that no longer waits (timed out, or a stray id).
  if (it == pending_.end()) return;
  it->second->answer = std::move(message.Payload);
  it->second->timer.cancel();
}

asio::awaitable<ExchangeResult> Tunnel::Exchange(tunnel::HTTPRequestMessage request) {
  if (!live() || closing_) co_return ExchangeResult{ExchangeResult::Kind::ended, {}, {}};
  if (pending_.size() >= limits_.maxInFlight || queued_ >= limits_.maxQueued) {
    co_return ExchangeResult{ExchangeResult::Kind::busy, {}, {}};
  }
  const std::string id = request.Payload.RequestID;
  Pending pending(executor_);
  pending.timer.expires_after(limits_.answerWithin);
  pending_.emplace(id, &pending);

  Outgoing out;
  if (request.Payload.Body && !request.Payload.Body->empty()) {
    std::string body = std::move(*request.Payload.Body);
    request.Payload.Body.reset();
    tunnel::SplitMessage split = tunnel::SerializeHTTPRequestAroundBody(request);
    const std::uint64_t total = split.head.size() + body.size() + split.tail.size();
    out.parts.push_back(ws::ServerFrameHead(ws::kText, true, total));
    out.parts.push_back(std::move(split.head));
    out.parts.push_back(std::move(body));
    out.parts.push_back(std::move(split.tail));
  } else {
    request.Payload.Body.reset();
    std::string text = tunnel::Serialize(request);
    out.parts.push_back(ws::ServerFrameHead(ws::kText, true, text.size()));
    out.parts.push_back(std::move(text));
  }
  enqueue(std::move(out), false);

  co_await pending.timer.async_wait(kTuple);
  pending_.erase(id);
  if (pending.answer) {
    co_return ExchangeResult{ExchangeResult::Kind::answered, std::move(*pending.answer), {}};
  }
  if (pending.ended || ended_ || closing_) co_return ExchangeResult{ExchangeResult::Kind::ended, {}, {}};
  co_return ExchangeResult{ExchangeResult::Kind::timedOut, {}, {}};
}

void Tunnel::enqueue(Outgoing item, bool urgent) {
  if (ended_ || closing_) return;
  item.size = 0;
  for (const auto& part : item.parts) item.size += part.size();
  queued_ += item.size;
  if (urgent) {
    queue_.push_front(std::move(item));
  } else {
    queue_.push_back(std::move(item));
  }
  wake_.cancel();
}

void Tunnel::Close(std::uint16_t code, std::string reason) { closeWith(code, reason, true); }

void Tunnel::closeWith(std::uint16_t code, const std::string& reason, bool urgent) {
  if (ended_ || closing_) return;
  // Requests that wait are answered now rather than when the socket goes.
  failPending();
  enqueue({{ws::ServerFrame(ws::kClose, ws::ClosePayload(code, reason))}, 0}, urgent);
  closing_ = true;
}

void Tunnel::failPending() {
  for (auto& [id, pending] : pending_) {
    pending->ended = true;
    pending->timer.cancel();
  }
}

asio::awaitable<void> Tunnel::writer() {
  std::vector<Outgoing> batch;
  std::vector<asio::const_buffer> buffers;
  while (!ended_) {
    if (queue_.empty()) {
      if (closing_) {
        // The close frame is out: give the agent a moment to answer it.
        wake_.expires_after(kCloseLinger);
        co_await wake_.async_wait(kTuple);
        break;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    batch.clear();
    buffers.clear();
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& item : batch) {
      for (const auto& part : item.parts) buffers.emplace_back(part.data(), part.size());
    }
    writeStarted_ = Clock::now();
    writing_ = true;
    boost::system::error_code ec = co_await stream_->WriteGather(buffers);
    writing_ = false;
    for (const auto& item : batch) queued_ -= item.size;
    if (ec) break;
  }
  end();
}

asio::awaitable<void> Tunnel::keepAlive() {
  auto& timer = tick_;
  // Cut short by the REGISTER, so that pings start with the tunnel and a
  // young tunnel's silence is noticed as soon as an older one's.
  if (!registered_) {
    timer.expires_after(limits_.registerWithin);
    co_await timer.async_wait(kTuple);
  }
  if (ended_) co_return;
  if (!registered_) {
    Close(1008, "no REGISTER within " + std::to_string(limits_.registerWithin.count()) + " s");
    co_return;
  }
  // Each round sends its PING first: the silence is counted from the
  // REGISTER, and with an interval shorter than the registration window the
  // first check would otherwise come before the agent was ever asked.
  while (!ended_ && !closing_) {
    enqueue({{ws::ServerFrame(ws::kText, tunnel::SerializePing())}, 0}, true);
    timer.expires_after(limits_.pingInterval);
    co_await timer.async_wait(kTuple);
    if (ended_ || closing_) break;
    const auto now = Clock::now();
    if (writing_ && now - writeStarted_ > limits_.writeStall) {
      // The agent stopped reading; a close frame would not get through.
      end();
      break;
    }
    if (now - lastHeard_ > 2 * limits_.pingInterval) {
      Close(1001, "no keep-alive answer");
      break;
    }
  }
}

void Tunnel::end() {
  if (ended_) return;
  ended_ = true;
  live_ = false;
  stream_->Close();
  failPending();
  wake_.cancel();
  tick_.cancel();
}

}  // namespace burrow::relay
