/*
 * Joins the relay to a cluster through a ClusterLink. It claims tunnel names in the claims bucket,
 * keeps a watched view of every claim and of the tokens, and routes HTTP requests to the node that
 * holds a name. Everything runs on the io_context. Coroutines capture alive_ and check it, with
 * stopped_, after each co_await, because the node may be destroyed while they wait. Routing is a
 * chain of steps: the entry node sends open and body pieces, then pulls the answer's parts. Each
 * step waits on a Waiter found by a number in its reply subject, and the holding node keeps an
 * Inbound per request, keyed by xid.
 */
#include "relay/cluster_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "relay/cluster_tokens.hpp"
#include "relay/register_decision.hpp"
#include "tunnel/messages.hpp"

namespace burrow::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using claims::ClaimName;

namespace {

// as_tuple makes a cancelled timer return its error in a tuple instead of throwing, because
// cancelling is how replies and Stop wake steps.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kUpkeepEvery = std::chrono::seconds(1);
// The round trip is checked on each one-second upkeep tick but measured at most every five
// seconds.
constexpr auto kRttEvery = std::chrono::seconds(5);
// A routed request's state on the holder is dropped this long after the
// entry last asked for anything.
constexpr auto kInboundIdle = std::chrono::seconds(30);

// The text travels in control.kind, and kindOf reads it back. Text kindOf does not know gives
// nullopt, which the entry side treats as a malformed answer.
const char* kindText(ExchangeResult::Kind kind) {
  switch (kind) {
    case ExchangeResult::Kind::answered: return "answered";
    case ExchangeResult::Kind::busy: return "busy";
    case ExchangeResult::Kind::ended: return "ended";
    case ExchangeResult::Kind::timedOut: return "timedOut";
  }
  return "ended";
}

std::optional<ExchangeResult::Kind> kindOf(std::string_view text) {
  if (text == "answered") return ExchangeResult::Kind::answered;
  if (text == "busy") return ExchangeResult::Kind::busy;
  if (text == "ended") return ExchangeResult::Kind::ended;
  if (text == "timedOut") return ExchangeResult::Kind::timedOut;
  return std::nullopt;
}

// Status 503 gets the node-unavailable title; every other status is reported as a bad gateway.
RouteOutcome failed(int status, std::string detail) {
  RouteOutcome o;
  o.status = status;
  o.title = status == 503 ? "Relay node unavailable" : "Bad gateway";
  o.detail = std::move(detail);
  return o;
}

}  // namespace

// Lives in step's coroutine frame, and waiting_ points to it only while that step is suspended.
// onReply fills data before cancelling the timer, so an empty data after the wait means a timeout
// or a stop.
struct ClusterNode::Waiter {
  explicit Waiter(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<std::string> data;
};

// Holder-side state of one routed request. request collects pieces until runInbound takes it and
// resets it. running keeps upkeep from dropping the entry and rejects new pieces. charged holds
// the request's declared size at first and the response's size once it is answered.
struct ClusterNode::Inbound {
  ClaimName name;
  RouteOrigin origin;
  std::optional<route::Assembly> request;
  std::string response;  // the HTTP_RESPONSE text, once answered
  std::string kind;
  bool running = false;
  Clock::time_point touched = Clock::now();
  std::uint64_t charged = 0;  // counted in inboundBytes_
};

// refresh_ is built from the claim TTL in milliseconds.
ClusterNode::ClusterNode(asio::io_context& io, std::unique_ptr<ClusterLink> link, Metrics& metrics, Limits limits,
                         Hooks hooks)
    : io_(io),
      link_(std::move(link)),
      metrics_(metrics),
      limits_(limits),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)),
      upkeepTimer_(io),
      refresh_(link_->settings().claimTtl.count()) {
  // Replies to this node's steps come back on this prefix followed by the step number.
  replyPrefix_ = std::string(kReplySubject) + node() + ".";
}

ClusterNode::~ClusterNode() {
  Stop();
  *alive_ = false;
}

// Must run before any other use. The tokens are loaded synchronously, and a bucket that does not
// answer makes Start fail before anything is subscribed or watched.
MaybeError ClusterNode::Start() {
  metrics_.clusterJoined();
  metrics_.clusterConnected(link_->connected());
  // The tokens first, so that an agent whose token lives only in the
  // cluster is not refused in the first moments.
  if (auto listed = link_->ListNow(Bucket::tokens)) {
    for (auto& [key, entry] : *listed) {
      if (auto record = TokenFromBucket(key, entry.value)) tokenMap_.emplace(key, std::move(*record));
    }
    // tokens_ is a flat copy of tokenMap_, in the map's order.
    for (const auto& [key, record] : tokenMap_) tokens_.push_back(record);
  } else {
    return Error("--cluster: the token bucket did not answer");
  }
  if (auto err = link_->Subscribe(std::string(kRouteSubject) + node(),
                                  [this](std::string, std::string reply, std::string data) {
                                    onRouted(std::move(reply), std::move(data));
                                  })) {
    return err;
  }
  // The single-token wildcard matches one step number after the prefix.
  if (auto err = link_->Subscribe(replyPrefix_ + "*", [this](std::string subject, std::string, std::string data) {
        onReply(subject, std::move(data));
      })) {
    return err;
  }
  link_->Watch(Bucket::claims, [this](KvChange change) { onClaimChange(std::move(change)); });
  link_->Watch(Bucket::tokens, [this](KvChange change) { onTokenChange(std::move(change)); });
  asio::co_spawn(io_, upkeep(), asio::detached);
  return std::nullopt;
}

// Cancelling each waiter's timer wakes its suspended step, which finds no data and returns
// nullopt. Closing the link then stops every handler.
void ClusterNode::Stop() {
  if (stopped_) return;
  stopped_ = true;
  upkeepTimer_.cancel();
  for (auto& [id, waiter] : waiting_) waiter->timer.cancel();
  link_->Close();
}

// Uses wall-clock time because claim records are written into the shared bucket; ages seen only
// locally use the steady clock.
std::int64_t ClusterNode::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- claims ----

asio::awaitable<ClusterNode::ClaimResult> ClusterNode::Claim(ClaimName name, std::string tokenDigest,
                                                              std::uint64_t tunnelId) {
  // A name that yields no key is refused with kInvalidSubdomain and never reaches the bucket.
  ClaimResult result{ClaimStatus::refused, std::string(kInvalidSubdomain)};
  if (auto key = claims::ClaimKey(name)) result = co_await claimKey(*key, name, tokenDigest, tunnelId);
  co_return result;
}

// Runs read, plan, write rounds. Each round reads the entry, lets PlanClaim decide, writes with
// Create or with Update at the planned revision, and lets AfterWrite decide whether to go again.
// The result starts as unavailable, so a failed read, a lost connection, a stop or giving up all
// return unavailable. Success records the claim in mine_ with the new revision and schedules its
// refresh.
asio::awaitable<ClusterNode::ClaimResult> ClusterNode::claimKey(std::string key, ClaimName name,
                                                                 std::string tokenDigest, std::uint64_t tunnelId) {
  auto alive = alive_;
  ClaimResult result{ClaimStatus::unavailable, {}};
  claims::ClaimRecord wanted{node(), tokenDigest, tunnelId, 0};
  for (int attempt = 1; !stopped_ && link_->connected(); ++attempt) {
    KvRead read = co_await link_->Get(Bucket::claims, key);
    if (!*alive || stopped_ || read.failed) break;
    std::optional<claims::ClaimEntry> existing;
    claims::ClaimPlan plan;
    if (read.entry) {
      auto record = claims::DecodeClaim(read.entry->value);
      if (record) {
        existing = claims::ClaimEntry{*record, read.entry->revision};
      } else {
        // A value no node could have written names nobody: taken over at
        // its revision.
        plan.action = claims::ClaimAction::Update;
        plan.revision = read.entry->revision;
      }
    }
    // The claim time is taken fresh on every attempt.
    wanted.claimedUnixMillis = nowMillis();
    // An undecodable entry skips PlanClaim and keeps the Update plan set above.
    if (!read.entry || existing) plan = claims::PlanClaim(name, existing, wanted);
    if (plan.action == claims::ClaimAction::Refuse) {
      result.status = ClaimStatus::refused;
      result.code = plan.code;
      break;
    }
    const std::string value = claims::EncodeClaim(wanted);
    // Two statements, not a conditional expression: g++ 12 mishandles
    // co_await in the arms of one.
    KvWrite write;
    if (plan.action == claims::ClaimAction::Create) {
      write = co_await link_->Create(Bucket::claims, key, value);
    } else {
      write = co_await link_->Update(Bucket::claims, key, value, plan.revision);
    }
    if (!*alive || stopped_) break;
    claims::WriteOutcome outcome = claims::WriteOutcome::Failed;
    if (write.outcome == KvWriteOutcome::written) outcome = claims::WriteOutcome::Written;
    if (write.outcome == KvWriteOutcome::conflict) outcome = claims::WriteOutcome::Conflict;
    const claims::RetryStep next = claims::AfterWrite(outcome, attempt);
    if (next == claims::RetryStep::Done) {
      // Replaces any record this node held for the key.
      mine_[key] = Mine{name, tokenDigest, tunnelId, write.revision};
      refresh_.Written(key, nowMillis());
      metrics_.clusterClaims(mine_.size());
      result.status = ClaimStatus::ok;
      break;
    }
    if (next == claims::RetryStep::GiveUp) break;
  }
  co_return result;
}

void ClusterNode::Release(const std::string& subdomain, const std::string& domain, std::uint64_t tunnelId) {
  releaseName({ClaimName::Kind::Subdomain, subdomain}, tunnelId);
  if (!domain.empty()) releaseName({ClaimName::Kind::Domain, domain}, tunnelId);
}

// Only the tunnel that holds the claim may release it, so a stale release from an earlier tunnel
// leaves a newer claim for the same name alone. Local state goes first, then the delete runs
// detached.
void ClusterNode::releaseName(const ClaimName& name, std::uint64_t tunnelId) {
  auto key = claims::ClaimKey(name);
  if (!key) return;
  auto it = mine_.find(*key);
  if (it == mine_.end() || it->second.tunnelId != tunnelId) return;
  mine_.erase(it);
  refresh_.Forget(*key);
  metrics_.clusterClaims(mine_.size());
  // There is no delete at a revision: when another node took the name in
  // the meantime, this delete removes its claim, and that node writes it
  // again as soon as its watch shows the delete.
  auto alive = alive_;
  asio::co_spawn(
      io_,
      [this, alive, k = *key]() -> asio::awaitable<void> {
        if (!stopped_) co_await link_->Delete(Bucket::claims, k);
      },
      asio::detached);
}

// Keys this node does not hold are ignored. Otherwise the record and its refresh go, and the hooks
// hear which tunnel lost its name.
void ClusterNode::lose(const std::string& key) {
  auto it = mine_.find(key);
  if (it == mine_.end()) return;
  const std::uint64_t tunnelId = it->second.tunnelId;
  mine_.erase(it);
  refresh_.Forget(key);
  metrics_.clusterClaims(mine_.size());
  hooks_.claimLost(tunnelId);
}

// Reset starts a new view in nextView_ while view_ keeps serving lookups, and ready swaps the two,
// so lookups never see a half-loaded bucket. Changes in between go into nextView_. After a change
// is applied, it is checked against the names this node holds.
void ClusterNode::onClaimChange(KvChange change) {
  if (change.kind == KvChange::Kind::reset) {
    nextView_.emplace();
    return;
  }
  if (change.kind == KvChange::Kind::ready) {
    if (nextView_) {
      view_ = std::move(*nextView_);
      nextView_.reset();
    }
    return;
  }
  View& view = nextView_ ? *nextView_ : view_;
  claims::WatchEvent event;
  event.kind = change.kind == KvChange::Kind::put ? claims::WatchEvent::Kind::Put : claims::WatchEvent::Kind::Delete;
  event.key = change.key;
  event.revision = change.revision;
  event.value = change.value;
  // Changes the view does not apply stop here.
  if (view.claims.Apply(event) != claims::ClaimView::Applied::Yes) return;
  if (event.kind == claims::WatchEvent::Kind::Put) {
    view.seenAt[change.key] = Clock::now();
  } else {
    view.seenAt.erase(change.key);
    view.claims.Forget(change.key);
  }

  // A change to a name this node holds, written by someone else.
  auto it = mine_.find(change.key);
  // A change at or below the revision this node last wrote is its own write or an older one.
  if (it == mine_.end() || change.revision <= it->second.revision) return;
  if (event.kind == claims::WatchEvent::Kind::Put) {
    auto record = claims::DecodeClaim(change.value);
    // This node's own rewrite, seen before its write returned.
    if (record && record->node == node() && record->tunnelId == it->second.tunnelId) return;
    lose(change.key);
    return;
  }
  // Removed, though the tunnel lives: another node's late release. The
  // claim is written again.
  Mine held = it->second;
  it->second.revision = change.revision;
  auto alive = alive_;
  asio::co_spawn(
      io_,
      [this, alive, key = change.key, held]() -> asio::awaitable<void> {
        ClaimResult r = co_await claimKey(key, held.name, held.tokenDigest, held.tunnelId);
        if (!*alive) co_return;
        // Only a refusal drops the tunnel. An unavailable result keeps the local record, which the
        // next refresh tries again.
        if (r.status == ClaimStatus::refused) lose(key);
      },
      asio::detached);
}

// Returns nullopt, so the caller does not route, when the name has no key, has no holder, is held
// here, or has not been seen within the claim TTL. With a 15 s TTL, a claim last seen 20 s ago
// counts as gone.
std::optional<std::string> ClusterNode::HolderElsewhere(const ClaimName& name) const {
  auto key = claims::ClaimKey(name);
  if (!key) return std::nullopt;
  auto holder = view_.claims.Holder(name);
  if (!holder || holder->node == node()) return std::nullopt;
  // The bucket drops a claim its node stopped rewriting without telling
  // the watch; one not seen again within the time-to-live is gone.
  auto seen = view_.seenAt.find(*key);
  if (seen == view_.seenAt.end() || Clock::now() - seen->second > link_->settings().claimTtl) return std::nullopt;
  return holder->node;
}

asio::awaitable<void> ClusterNode::upkeep() {
  auto alive = alive_;
  // Starting five seconds back makes the first connected tick measure at once.
  auto lastRtt = Clock::now() - kRttEvery;
  while (*alive && !stopped_) {
    upkeepTimer_.expires_after(kUpkeepEvery);
    co_await upkeepTimer_.async_wait(kTuple);
    if (!*alive || stopped_) co_return;
    const bool connected = link_->connected();
    metrics_.clusterConnected(connected);
    // Routed requests whose entry went quiet.
    const auto now = Clock::now();
    for (auto it = inbound_.begin(); it != inbound_.end();) {
      // Entries still running are kept however long they have been quiet.
      if (!it->second->running && now - it->second->touched > kInboundIdle) {
        it = dropInbound(it);
      } else {
        ++it;
      }
    }
    // Claims the bucket let expire without a word to the watch.
    for (auto it = view_.seenAt.begin(); it != view_.seenAt.end();) {
      // Dropped after twice the TTL, 30 s with the default 15 s. HolderElsewhere already stops
      // trusting such an entry after one TTL.
      if (now - it->second > 2 * link_->settings().claimTtl) {
        view_.claims.Forget(it->first);
        it = view_.seenAt.erase(it);
      } else {
        ++it;
      }
    }
    // While disconnected, the claims are not refreshed and no round trip is measured.
    if (!connected) continue;
    refreshDue();
    if (Clock::now() - lastRtt >= kRttEvery) {
      lastRtt = Clock::now();
      auto rtt = co_await link_->RoundTrip();
      if (!*alive) co_return;
      if (rtt) metrics_.natsRoundTrip(std::chrono::duration<double>(*rtt).count());
    }
  }
}

// New due keys are taken only once the queue is empty, so a key is not queued again while its last
// refresh is still waiting. The number of workers grows to the smaller of kRefreshesAtOnce and the
// queue's length; three queued keys start at most three workers.
void ClusterNode::refreshDue() {
  if (refreshQueue_.empty()) {
    for (std::string& key : refresh_.Due(nowMillis())) refreshQueue_.push_back(std::move(key));
  }
  while (refreshWorkers_ < kRefreshesAtOnce && refreshWorkers_ < refreshQueue_.size()) {
    ++refreshWorkers_;
    asio::co_spawn(io_, refreshWorker(), asio::detached);
  }
}

// Each worker takes keys until the queue is empty and then lowers the count, so a later refreshDue
// can start workers again.
asio::awaitable<void> ClusterNode::refreshWorker() {
  auto alive = alive_;
  while (!stopped_ && !refreshQueue_.empty()) {
    std::string key = std::move(refreshQueue_.front());
    refreshQueue_.pop_front();
    co_await refreshOne(std::move(key));
    if (!*alive) co_return;
  }
  --refreshWorkers_;
}

// Rewrites the claim with a fresh timestamp at its stored revision. The result is used only if the
// same tunnel still holds the key after the await, because it may have been released or replaced
// meanwhile.
asio::awaitable<void> ClusterNode::refreshOne(std::string key) {
  auto alive = alive_;
  auto it = mine_.find(key);
  if (it != mine_.end()) {
    const Mine held = it->second;
    claims::ClaimRecord record{node(), held.tokenDigest, held.tunnelId, nowMillis()};
    KvWrite write = co_await link_->Update(Bucket::claims, key, claims::EncodeClaim(record), held.revision);
    if (!*alive || stopped_) co_return;
    it = mine_.find(key);
    if (it != mine_.end() && it->second.tunnelId == held.tunnelId) {
      if (write.outcome == KvWriteOutcome::written) {
        it->second.revision = write.revision;
        refresh_.Written(key, nowMillis());
      } else if (write.outcome == KvWriteOutcome::conflict) {
        // Someone wrote it since, or it expired while the server was away:
        // read and decide again.
        ClaimResult r = co_await claimKey(key, held.name, held.tokenDigest, held.tunnelId);
        if (!*alive || stopped_) co_return;
        if (r.status == ClaimStatus::refused) lose(key);
      }
      // failed: tried again on the next round, while the claim still lives.
    }
  }
}

// ---- tokens ----

void ClusterNode::onTokenChange(KvChange change) {
  // Reset starts a new map. Changes during a reload go into nextTokens_ without telling anyone,
  // and ready swaps the map in. Live changes apply directly. After a ready or a live change,
  // tokens_ is rebuilt and tokensChanged is called.
  switch (change.kind) {
    case KvChange::Kind::reset:
      nextTokens_.emplace();
      return;
    case KvChange::Kind::ready:
      if (nextTokens_) {
        tokenMap_ = std::move(*nextTokens_);
        nextTokens_.reset();
      }
      break;
    case KvChange::Kind::put:
    case KvChange::Kind::remove: {
      auto& map = nextTokens_ ? *nextTokens_ : tokenMap_;
      // The erase comes first so a put replaces the old record. A value TokenFromBucket rejects
      // leaves the key absent.
      map.erase(change.key);
      if (change.kind == KvChange::Kind::put) {
        if (auto record = TokenFromBucket(change.key, change.value)) map.emplace(change.key, std::move(*record));
      }
      if (nextTokens_) return;
      break;
    }
  }
  tokens_.clear();
  for (const auto& [key, record] : tokenMap_) tokens_.push_back(record);
  if (hooks_.tokensChanged) hooks_.tokensChanged();
}

// ---- routing, entry side ----

std::size_t ClusterNode::pieceSize() const {
  const std::size_t max = link_->maxPayload();
  // Leaves room for the control part and a 1024-byte margin; a server taking 64 KiB or less gets
  // fixed 32 KiB pieces.
  return max > 64 * 1024 ? max - route::kMaxControlSize - 1024 : 32 * 1024;
}

// One request and reply. The reply subject carries a new step number, and the timer waits up to
// within until onReply cancels it. Returns nullopt on a stop, a failed publish, a timeout or an
// undecodable reply. keep receives the reply's bytes, which stay with the caller after the waiter
// is gone.
asio::awaitable<std::optional<route::Message>> ClusterNode::step(const std::string& subject, std::string message,
                                                                 std::chrono::seconds within, std::string& keep) {
  if (stopped_) co_return std::nullopt;
  const std::uint64_t id = ++nextStep_;
  Waiter waiter(io_);
  // Publishing before registering is enough: onReply also runs on the io_context, so no reply can
  // be handled before this coroutine suspends.
  if (!link_->Publish(subject, replyPrefix_ + std::to_string(id), message)) co_return std::nullopt;
  // Frees the message while the step waits.
  message.clear();
  waiting_.emplace(id, &waiter);
  waiter.timer.expires_after(within);
  co_await waiter.timer.async_wait(kTuple);
  // The waiter is unregistered after every wake, whether from a reply, a timeout or a stop.
  waiting_.erase(id);
  if (!waiter.data) co_return std::nullopt;
  keep = std::move(*waiter.data);
  co_return route::DecodeMessage(keep);
}

void ClusterNode::onReply(const std::string& subject, std::string data) {
  // The step's number is the last part of the subject the reply was sent to.
  std::uint64_t id = 0;
  const std::string_view digits = std::string_view(subject).substr(replyPrefix_.size());
  for (char c : digits) {
    // Any non-digit ends the reply unmatched, and so does a number about to grow past what id can
    // hold. An empty tail leaves id 0, and step numbers start at 1, so it matches nothing.
    if (c < '0' || c > '9' || id > UINT64_MAX / 10 - 1) return;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto it = waiting_.find(id);
  // A second reply to the same step is ignored.
  if (it == waiting_.end() || it->second->data) return;
  it->second->data = std::move(data);
  it->second->timer.cancel();
}

// The entry node's side. open carries piece 0. Each "more" from the holder names the next piece,
// which goes in a body step. "answer" carries the response's first piece, and pull steps fetch the
// rest. The last request step waits answerWithin plus stepWithin, because the holder runs the
// exchange before it answers.
asio::awaitable<RouteOutcome> ClusterNode::Route(std::string holder, ClaimName name, RoutedText request,
                                                 RouteOrigin origin) {
  std::string requestText = route::JoinRouted(request);
  // Frees the original request; only the joined text is used from here.
  request = {};
  auto alive = alive_;
  metrics_.routedOut();
  auto key = claims::ClaimKey(name);
  if (!key) co_return failed(502, "The tunnel's name is not valid.");
  const std::string subject = std::string(kRouteSubject) + holder;
  const std::size_t size = pieceSize();
  const std::uint64_t pieces = route::PieceCount(requestText.size(), size);
  const auto lastWithin = limits_.answerWithin + limits_.stepWithin;
  const std::string unreachable =
      "The relay node that holds this tunnel cannot be reached right now; try again in a moment.";

  route::Control open;
  open.op = "open";
  open.size = requestText.size();
  open.name = *key;
  open.client = std::move(origin.client);
  open.scheme = std::move(origin.scheme);
  open.host = std::move(origin.host);
  std::string keep;
  auto reply = co_await step(subject, route::EncodeMessage(open, route::Piece(requestText, 0, size)),
                             pieces == 1 ? lastWithin : limits_.stepWithin, keep);
  if (!*alive) co_return failed(503, unreachable);
  std::uint64_t xid = 0;
  // The request's pieces, one step each.
  while (reply && reply->control.op == "more") {
    xid = reply->control.xid;
    const std::uint64_t seq = reply->control.seq;
    // The holder may only ask for pieces 1 through pieces − 1; piece 0 went with open.
    if (seq == 0 || seq >= pieces) co_return failed(502, "The relay node that holds this tunnel answered out of turn.");
    route::Control body;
    body.op = "body";
    body.xid = xid;
    body.seq = seq;
    std::string message = route::EncodeMessage(body, route::Piece(requestText, seq, size));
    reply = co_await step(subject, std::move(message), seq + 1 == pieces ? lastWithin : limits_.stepWithin, keep);
    if (!*alive) co_return failed(503, unreachable);
  }
  requestText.clear();
  requestText.shrink_to_fit();
  if (!reply) {
    // No answer while still connected is 502, and no answer while disconnected is 503.
    co_return failed(link_->connected() ? 502 : 503,
                     link_->connected() ? "The relay node that holds this tunnel did not answer." : unreachable);
  }
  if (reply->control.op == "fail") {
    // The holder's status is kept only when it is 503; anything else becomes 502.
    const int status = reply->control.status == 503 ? 503 : 502;
    co_return failed(status, reply->control.reason.empty() ? "The relay node that holds this tunnel refused the request."
                                                           : reply->control.reason);
  }
  auto kind = kindOf(reply->control.kind);
  // The declared answer size is bounded by maxText.
  auto answer = route::Assembly::Start(reply->control.size, limits_.maxText);
  if (reply->control.op != "answer" || !kind || !answer || !answer->Add(0, reply->piece)) {
    co_return failed(502, "The relay node that holds this tunnel sent a malformed answer.");
  }
  xid = reply->control.xid;
  while (!answer->complete()) {
    route::Control pull;
    pull.op = "pull";
    pull.xid = xid;
    pull.seq = answer->nextSeq();
    reply = co_await step(subject, route::EncodeMessage(pull, {}), limits_.stepWithin, keep);
    if (!*alive) co_return failed(503, unreachable);
    if (!reply || reply->control.op != "part" || !answer->Add(reply->control.seq, reply->piece)) {
      co_return failed(502, "The answer from the relay node that holds this tunnel was cut short.");
    }
  }
  // A one-part answer is already dropped by the holder. The holder also drops the state after
  // serving the last part, and it ignores a done for an xid it no longer knows.
  if (answer->nextSeq() > 1) {
    route::Control done;
    done.op = "done";
    done.xid = xid;
    link_->Publish(subject, {}, route::EncodeMessage(done, {}));
  }
  RouteOutcome outcome;
  outcome.result.emplace();
  outcome.result->kind = *kind;
  if (*kind == ExchangeResult::Kind::answered) {
    auto text = route::SplitRouted(answer->Take());
    tunnel::HTTPResponseMessage response;
    // As from a tunnel: an answer that does not read becomes a 502.
    if (!text || !tunnel::ReadHTTPResponse(text->message, response)) response.Payload.Status = -1;
    if (text && !text->body.empty()) outcome.result->rawBody = std::move(text->body);
    outcome.result->response = std::move(response.Payload);
  }
  co_return outcome;
}

// ---- routing, holder side ----

void ClusterNode::replyFail(const std::string& reply, int status, std::string reason) {
  // A request sent without a reply subject cannot be answered.
  if (reply.empty()) return;
  route::Control fail;
  fail.op = "fail";
  fail.status = status;
  fail.reason = std::move(reason);
  link_->Publish(reply, {}, route::EncodeMessage(fail, {}));
}

// Dispatches on op. open checks the name, that this node still holds it, and the limits, then
// starts collecting pieces. Every other op works on an existing Inbound found by xid.
void ClusterNode::onRouted(std::string reply, std::string data) {
  auto message = route::DecodeMessage(data);
  if (!message) return replyFail(reply, 502, "The relay node that holds this tunnel could not read the request.");
  const route::Control& c = message->control;
  const std::size_t size = pieceSize();
  auto more = [&](std::uint64_t xid, std::uint64_t seq) {
    route::Control m;
    m.op = "more";
    m.xid = xid;
    m.seq = seq;
    link_->Publish(reply, {}, route::EncodeMessage(m, {}));
  };

  if (c.op == "open") {
    metrics_.routedIn();
    auto name = claims::ParseClaimKey(c.name);
    if (!name) return replyFail(reply, 502, "The request named no valid tunnel.");
    if (!hooks_.holds(*name)) {
      return replyFail(reply, 502, "The tunnel is no longer on the relay node the request was sent to; try again.");
    }
    // Both limits are checked against the declared size before the request's bytes have arrived.
    if (inbound_.size() >= kMaxInbound || inboundBytes_ + c.size > kMaxInboundBytes) {
      return replyFail(reply, 503, "The relay node that holds this tunnel is busy.");
    }
    auto request = route::Assembly::Start(c.size, limits_.maxText);
    if (!request || !request->Add(0, message->piece)) return replyFail(reply, 502, "The request's size is not valid.");
    auto in = std::make_unique<Inbound>();
    in->name = std::move(*name);
    in->origin = RouteOrigin{c.client, c.scheme, c.host};
    in->request = std::move(request);
    in->charged = c.size;
    inboundBytes_ += c.size;
    // A per-node counter, so each xid is unique on this node.
    const std::uint64_t xid = ++nextInbound_;
    const bool complete = in->request->complete();
    inbound_.emplace(xid, std::move(in));
    if (complete) {
      asio::co_spawn(io_, runInbound(xid, std::move(reply)), asio::detached);
    } else {
      more(xid, 1);
    }
    return;
  }

  auto it = inbound_.find(c.xid);
  if (it == inbound_.end()) {
    // An unknown done is dropped silently, since the entry sends it after the last part, when the
    // state is already gone.
    if (c.op != "done") replyFail(reply, 502, "The relay node that holds this tunnel no longer knows the request.");
    return;
  }
  Inbound& in = *it->second;
  in.touched = Clock::now();
  if (c.op == "body") {
    // A body that arrives after the exchange started, or that the assembly rejects, drops the
    // whole request.
    if (in.running || !in.request || !in.request->Add(c.seq, message->piece)) {
      dropInbound(it);
      return replyFail(reply, 502, "A piece of the request came out of order.");
    }
    if (in.request->complete()) {
      asio::co_spawn(io_, runInbound(c.xid, std::move(reply)), asio::detached);
    } else {
      more(c.xid, in.request->nextSeq());
    }
  } else if (c.op == "pull") {
    const std::uint64_t pieces = route::PieceCount(in.response.size(), size);
    // Pulls are valid only once the answer exists (not running, request consumed), for parts 1
    // through pieces − 1; part 0 went with "answer".
    if (in.running || in.request || c.seq == 0 || c.seq >= pieces) {
      return replyFail(reply, 502, "A piece of the answer was asked for out of order.");
    }
    route::Control part;
    part.op = "part";
    part.xid = c.xid;
    part.seq = c.seq;
    link_->Publish(reply, {}, route::EncodeMessage(part, route::Piece(in.response, c.seq, size)));
    // Serving the last part ends the request.
    if (c.seq + 1 == pieces) dropInbound(it);
  } else if (c.op == "done") {
    dropInbound(it);
  }
}

// Removing entries through here keeps inboundBytes_ equal to the sum of charged.
ClusterNode::InboundIt ClusterNode::dropInbound(InboundIt it) {
  inboundBytes_ -= it->second->charged;
  return inbound_.erase(it);
}

// Marks the request running, takes the assembled text and hands it to hooks_.answer. After the
// await the entry is looked up again, because upkeep or another message may have changed inbound_.
// A request that does not split leaves result at its default kind.
asio::awaitable<void> ClusterNode::runInbound(std::uint64_t xid, std::string reply) {
  auto alive = alive_;
  auto it = inbound_.find(xid);
  if (it == inbound_.end()) co_return;
  Inbound& in = *it->second;
  in.running = true;
  auto request = route::SplitRouted(in.request->Take());
  in.request.reset();
  ExchangeResult result;
  if (request) result = co_await hooks_.answer(in.name, std::move(*request), in.origin);
  if (!*alive || stopped_) co_return;
  it = inbound_.find(xid);
  if (it == inbound_.end()) co_return;
  Inbound& done = *it->second;
  done.running = false;
  done.touched = Clock::now();
  if (result.kind == ExchangeResult::Kind::answered) {
    tunnel::HTTPResponseMessage message;
    message.Type = std::string(tunnel::kHTTPResponse);
    message.Payload = std::move(result.response);
    RoutedText text;
    // The base64 body is decoded and carried as raw bytes in text.body, outside the serialized
    // message.
    if (message.Payload.Body) {
      auto decoded = Base64Decode(*message.Payload.Body);
      // A body the agent sent malformed makes the entry answer 502, as a
      // local tunnel's would.
      if (decoded) {
        text.body = std::move(*decoded);
      } else {
        message.Payload.Status = -1;
      }
      message.Payload.Body.reset();
    }
    text.message = tunnel::Serialize(message);
    done.response = route::JoinRouted(text);
  }
  // The request is gone by now; the answer waits for its pulls.
  inboundBytes_ = inboundBytes_ - done.charged + done.response.size();
  done.charged = done.response.size();
  const std::size_t size = pieceSize();
  route::Control answer;
  answer.op = "answer";
  answer.xid = xid;
  answer.kind = kindText(result.kind);
  answer.size = done.response.size();
  link_->Publish(reply, {}, route::EncodeMessage(answer, route::Piece(done.response, 0, size)));
  // An answer that fits in one piece is finished in this step, so its state goes at once.
  if (route::PieceCount(done.response.size(), size) <= 1) dropInbound(it);
}

}  // namespace burrow::relay
