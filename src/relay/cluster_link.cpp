/*
 * Connects the relay to a NATS server and serves two JetStream key-value buckets and plain
 * subjects to it. Open builds the connection and opens or creates both buckets. Blocking key-value
 * calls either run in place (the Now forms) or go to pool_ through offload and resume on the
 * io_context. Watch gives each bucket its own thread running watchLoop, and Subscribe registers
 * onMessage, which runs on the client's thread. Both post their results to the io_context and
 * check Shared::closed first. Close must run before any handle is destroyed.
 */
#include "relay/cluster_link.hpp"

#include <nats/nats.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

namespace burrow::relay {

namespace asio = boost::asio;

// What the client's threads share with the link: the io_context to hand
// results to, and whether the link still wants them.
struct ClusterLink::Shared {
  asio::io_context& io;
  // Set once by Close. It is read on the client's threads, the watcher threads and the io_context,
  // which is why it is atomic.
  std::atomic<bool> closed{false};
  std::atomic<bool> rewatch{false};  // set on reconnect: the watches start again
  explicit Shared(asio::io_context& context) : io(context) {}
};

// The closure handed to the client for one subscription. subscriptions_ owns it through a
// unique_ptr, so its address stays fixed while the client holds it.
struct ClusterLink::Subscription {
  std::shared_ptr<Shared> shared;
  MessageHandler handler;
  natsSubscription* sub = nullptr;
};

namespace {

// Prefers the client's last-error text for this thread and falls back to the status's generic text
// when that text is null or empty.
std::string lastError(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  return text && *text ? std::string(text) : std::string(natsStatus_GetText(status));
}

// Runs on the client's thread, with the closure set in Open to &Shared::rewatch. It only raises
// the flag; watchLoop consumes it with exchange(false).
void onReconnected(natsConnection*, void* closure) {
  static_cast<std::atomic<bool>*>(closure)->store(true);
}

// Copies subject, reply and payload out of the message and destroys it before posting, so nothing
// the client owns is used later. The posted lambda holds its own shared_ptr to Shared and checks
// closed again on the io_context, because Close may run between the post and the call.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* s = static_cast<ClusterLink::Subscription*>(closure);
  const char* reply = natsMsg_GetReply(msg);
  // A message sent without a reply subject gives a null pointer here; it becomes an empty string,
  // which Publish treats as "no reply".
  std::string replyText = reply ? reply : "";
  std::string subject = natsMsg_GetSubject(msg);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  if (s->shared->closed) return;
  asio::post(s->shared->io, [s, shared = s->shared, subj = std::move(subject), r = std::move(replyText),
                              d = std::move(data)]() mutable {
    if (!shared->closed) s->handler(std::move(subj), std::move(r), std::move(d));
  });
}

// Copies the value bytes and revision; the caller still owns e and must destroy it.
KvEntry entryOf(kvEntry* e) {
  KvEntry out;
  out.value.assign(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
  out.revision = kvEntry_Revision(e);
  return out;
}

}  // namespace

ClusterLink::ClusterLink(asio::io_context& io, ClusterLinkSettings settings)
    : io_(io), settings_(std::move(settings)), shared_(std::make_shared<Shared>(io)) {}

// The constructor is private, so links are only made here. Each option is set only while every
// earlier step returned NATS_OK, and the first failing status is reported.
Result<std::unique_ptr<ClusterLink>> ClusterLink::Open(asio::io_context& io, ClusterLinkSettings settings) {
  std::unique_ptr<ClusterLink> link(new ClusterLink(io, std::move(settings)));
  const auto& s = link->settings_;
  natsOptions* opts = nullptr;
  natsStatus st = natsOptions_Create(&opts);
  if (st == NATS_OK) st = natsOptions_SetURL(opts, s.url.c_str());
  if (st == NATS_OK) st = natsOptions_SetName(opts, ("burrowlink-relay " + s.node).c_str());
  // connectWithin is counted in milliseconds.
  if (st == NATS_OK) st = natsOptions_SetTimeout(opts, s.connectWithin.count());
  // Never give up on the server: a node keeps serving its own tunnels while
  // it is away and rejoins when it is back.
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
  // Waits 500 ms between reconnect attempts.
  if (st == NATS_OK) st = natsOptions_SetReconnectWait(opts, 500);
  // Routing is request and reply, one piece at a time: a reply left in the
  // client's buffer for its flusher costs the visitor a wait on every step.
  if (st == NATS_OK) st = natsOptions_SetSendAsap(opts, true);
  // Pings every 2000 ms and allows at most two unanswered pings, so a silent server is noticed
  // within a few ping intervals instead of waiting for TCP.
  if (st == NATS_OK) st = natsOptions_SetPingInterval(opts, 2000);
  if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(opts, 2);
  // The closure points into shared_, which the link owns and keeps alive as long as the
  // connection.
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(opts, onReconnected, &link->shared_->rewatch);
  if (st == NATS_OK) st = natsConnection_Connect(&link->conn_, opts);
  // The options are destroyed whether or not the connect succeeded.
  natsOptions_Destroy(opts);
  if (st != NATS_OK) return Error("--cluster: cannot connect to " + s.url + ": " + lastError(st));

  jsOptions jo;
  jsOptions_Init(&jo);
  // Every JetStream call, each key-value call included, waits at most callWithin milliseconds.
  jo.Wait = s.callWithin.count();
  st = natsConnection_JetStream(&link->js_, link->conn_, &jo);
  if (st != NATS_OK) return Error("--cluster: JetStream: " + lastError(st));

  // History 1 keeps only a key's latest value. The TTL is converted from milliseconds to
  // nanoseconds: 15000 ms becomes 15,000,000,000 ns. The tokens bucket passes 0, which gives no
  // expiry.
  auto open = [&](const char* name, std::int64_t ttlMillis, int maxValue, kvStore** out) -> MaybeError {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = name;
    cfg.History = 1;
    cfg.TTL = ttlMillis * 1000000;  // nanoseconds
    cfg.MaxValueSize = maxValue;
    cfg.StorageType = js_FileStorage;
    natsStatus made = js_CreateKeyValue(out, link->js_, &cfg);
    if (made == NATS_OK) return std::nullopt;
    // The text is taken before js_KeyValue runs, because that call can replace the last error.
    const std::string why = lastError(made);
    // A bucket made by another node with other settings (another TTL) is
    // used as it is.
    if (js_KeyValue(out, link->js_, name) == NATS_OK) return std::nullopt;
    return Error("--cluster: key-value bucket " + std::string(name) + ": " + why +
                 " (is JetStream on? start nats-server with -js)");
    return std::nullopt;
  };
  const std::string claims(kClaimsBucket), tokens(kTokensBucket);
  // Claim values are capped at 1024 bytes and token values at 8192.
  if (auto err = open(claims.c_str(), s.claimTtl.count(), 1024, &link->claims_)) return *err;
  if (auto err = open(tokens.c_str(), 0, 8192, &link->tokens_)) return *err;
  return link;
}

// Close runs first so no callback or watcher is left running. pool_.join then waits for offloaded
// calls that still use the stores. Only after that are the handles destroyed, in the reverse order
// of their creation.
ClusterLink::~ClusterLink() {
  Close();
  pool_.join();
  if (claims_) kvStore_Destroy(claims_);
  if (tokens_) kvStore_Destroy(tokens_);
  if (js_) jsCtx_Destroy(js_);
  if (conn_) natsConnection_Destroy(conn_);
  // The client's threads may still hold a subscription's closure until the
  // library is closed.
  nats_CloseAndWait(2000);
}

// Only the first call does anything. Unsubscribing first stops new callbacks. The watcher threads
// exit because shared->closed is set, and each notices within about one 250 ms wait. The
// connection is closed before the subscriptions are destroyed, and the Subscription objects stay
// in subscriptions_ until the link itself goes.
void ClusterLink::Close() {
  if (closed_) return;
  closed_ = true;
  shared_->closed = true;
  for (auto& s : subscriptions_) {
    if (s->sub) natsSubscription_Unsubscribe(s->sub);
  }
  for (auto& t : watchers_) t.join();
  watchers_.clear();
  if (conn_) natsConnection_Close(conn_);
  for (auto& s : subscriptions_) {
    if (s->sub) natsSubscription_Destroy(s->sub);
    s->sub = nullptr;
  }
}

// Any bucket other than claims maps to the tokens store.
kvStore* ClusterLink::store(Bucket bucket) const { return bucket == Bucket::claims ? claims_ : tokens_; }

// Turns a blocking call into an awaitable. The initiation posts f to pool_, and when f returns,
// the handler and its result are posted to io_, so the awaiting coroutine always resumes on the
// io_context. Because this is captured, the link must outlive every pending call.
template <class T, class F>
asio::awaitable<T> ClusterLink::offload(F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [this, f = std::move(f)](auto handler) mutable {
        asio::post(pool_, [this, f = std::move(f), handler = std::move(handler)]() mutable {
          T result = f();
          asio::post(io_, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// A missing key leaves entry empty and failed false, which lets callers tell an absent key apart
// from a store that did not answer.
KvRead ClusterLink::GetNow(Bucket bucket, const std::string& key) {
  kvEntry* e = nullptr;
  natsStatus st = kvStore_Get(&e, store(bucket), key.c_str());
  KvRead out;
  if (st == NATS_OK) {
    out.entry = entryOf(e);
    kvEntry_Destroy(e);
  } else if (st != NATS_NOT_FOUND) {
    out.failed = true;
  }
  return out;
}

namespace {

// Only a written outcome carries the new revision; conflict and failure carry 0.
KvWrite writeResult(natsStatus st, std::uint64_t revision) {
  if (st == NATS_OK) return {KvWriteOutcome::written, revision};
  // The server refuses a write whose condition failed (the key exists, or
  // its last revision moved on) with a plain error; anything else is the
  // connection or a timeout.
  if (st == NATS_ERR) return {KvWriteOutcome::conflict, 0};
  return {KvWriteOutcome::failed, 0};
}

}  // namespace

KvWrite ClusterLink::CreateNow(Bucket bucket, const std::string& key, const std::string& value) {
  std::uint64_t rev = 0;
  natsStatus st = kvStore_Create(&rev, store(bucket), key.c_str(), value.data(), static_cast<int>(value.size()));
  return writeResult(st, rev);
}

bool ClusterLink::DeleteNow(Bucket bucket, const std::string& key) {
  return kvStore_Delete(store(bucket), key.c_str()) == NATS_OK;
}

// Lists through a watch over all keys that skips deletes. A null entry from the watcher marks the
// end of the current values, and only then is result set. Any error, a callWithin timeout on one
// entry, or hitting the 1,000,000 cap leaves result as nullopt, so a partial list is never
// returned.
std::optional<std::vector<std::pair<std::string, KvEntry>>> ClusterLink::ListNow(Bucket bucket) {
  kvWatchOptions o;
  kvWatchOptions_Init(&o);
  o.IgnoreDeletes = true;
  kvWatcher* w = nullptr;
  if (kvStore_WatchAll(&w, store(bucket), &o) != NATS_OK) return std::nullopt;
  std::vector<std::pair<std::string, KvEntry>> out;
  std::optional<std::vector<std::pair<std::string, KvEntry>>> result;
  for (int i = 0; i < 1'000'000; ++i) {
    kvEntry* e = nullptr;
    natsStatus st = kvWatcher_Next(&e, w, settings_.callWithin.count());
    if (st != NATS_OK) break;
    if (!e) {
      result = std::move(out);
      break;
    }
    // Only puts are kept, so any other operation marker is dropped.
    if (kvEntry_Operation(e) == kvOp_Put) out.emplace_back(kvEntry_Key(e), entryOf(e));
    kvEntry_Destroy(e);
  }
  kvWatcher_Destroy(w);
  return result;
}

asio::awaitable<KvRead> ClusterLink::Get(Bucket bucket, std::string key) {
  return offload<KvRead>([this, bucket, key = std::move(key)] { return GetNow(bucket, key); });
}

asio::awaitable<KvWrite> ClusterLink::Create(Bucket bucket, std::string key, std::string value) {
  return offload<KvWrite>(
      [this, bucket, key = std::move(key), value = std::move(value)] { return CreateNow(bucket, key, value); });
}

asio::awaitable<KvWrite> ClusterLink::Update(Bucket bucket, std::string key, std::string value,
                                             std::uint64_t revision) {
  return offload<KvWrite>([this, bucket, key = std::move(key), value = std::move(value), revision] {
    std::uint64_t rev = 0;
    natsStatus st = kvStore_Update(&rev, store(bucket), key.c_str(), value.data(),
                                   static_cast<int>(value.size()), revision);
    return writeResult(st, rev);
  });
}

asio::awaitable<bool> ClusterLink::Delete(Bucket bucket, std::string key) {
  return offload<bool>([this, bucket, key = std::move(key)] { return DeleteNow(bucket, key); });
}

// The call blocks, so it runs on a pool thread.
asio::awaitable<std::optional<std::chrono::microseconds>> ClusterLink::RoundTrip() {
  return offload<std::optional<std::chrono::microseconds>>(
      [this]() -> std::optional<std::chrono::microseconds> {
        int64_t rtt = 0;  // nanoseconds
        if (natsConnection_GetRTT(conn_, &rtt) != NATS_OK) return std::nullopt;
        // Integer division drops sub-microsecond parts: 1,499 ns becomes 1 µs.
        return std::chrono::microseconds(rtt / 1000);
      });
}

// Each call starts a dedicated thread, which Close joins.
void ClusterLink::Watch(Bucket bucket, WatchHandler handler) {
  watchers_.emplace_back([this, bucket, handler = std::move(handler)] { watchLoop(bucket, handler); });
}

// Creates the watch again whenever there is none or a reconnect raised rewatch, and posts reset
// first. Next waits at most 250 ms, so closed is checked at least four times a second. A timeout
// just loops. Any other error drops the watcher and retries after a pause. A null entry ends the
// current values and posts ready, and every later entry becomes a put or a remove.
void ClusterLink::watchLoop(Bucket bucket, WatchHandler handler) {
  // A copy of shared_, so every posted lambda keeps Shared alive after the link is gone.
  auto shared = shared_;
  auto post = [&](KvChange change) {
    asio::post(io_, [shared, handler, change = std::move(change)]() mutable {
      if (!shared->closed) handler(std::move(change));
    });
  };
  kvWatcher* w = nullptr;
  // Sleeps in 100 ms slices for up to 500 ms and stops early once closed is set, so Close is not
  // held up for the whole pause.
  auto sleep = [&] {
    for (int i = 0; i < 5 && !shared->closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  while (!shared->closed) {
    if (!w || shared->rewatch.exchange(false)) {
      if (w) kvWatcher_Destroy(w);
      w = nullptr;
      if (kvStore_WatchAll(&w, store(bucket), nullptr) != NATS_OK) {
        w = nullptr;
        sleep();
        continue;
      }
      // Reset is posted only after the watch was created successfully.
      post({KvChange::Kind::reset, {}, 0, {}});
    }
    kvEntry* e = nullptr;
    natsStatus st = kvWatcher_Next(&e, w, 250);
    if (st == NATS_TIMEOUT) continue;
    if (st != NATS_OK) {
      kvWatcher_Destroy(w);
      w = nullptr;
      sleep();
      continue;
    }
    if (!e) {
      post({KvChange::Kind::ready, {}, 0, {}});
      continue;
    }
    KvChange change;
    change.key = kvEntry_Key(e);
    change.revision = kvEntry_Revision(e);
    if (kvEntry_Operation(e) == kvOp_Put) {
      change.kind = KvChange::Kind::put;
      change.value.assign(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
    } else {
      // Every operation other than a put, a purge included, is reported as a remove.
      change.kind = KvChange::Kind::remove;
    }
    kvEntry_Destroy(e);
    post(std::move(change));
  }
  if (w) kvWatcher_Destroy(w);
}

MaybeError ClusterLink::Subscribe(const std::string& subject, MessageHandler handler) {
  auto s = std::make_unique<Subscription>();
  s->shared = shared_;
  s->handler = std::move(handler);
  // s.get() is the closure onMessage receives. If the call fails, s is freed at return and the
  // client keeps nothing.
  natsStatus st = natsConnection_Subscribe(&s->sub, conn_, subject.c_str(), onMessage, s.get());
  if (st != NATS_OK) return Error("--cluster: cannot subscribe to " + subject + ": " + lastError(st));
  // Routed requests come in bursts; the client's own pending limit is the
  // bound (65,536 messages or 64 MiB by default), past it they are dropped
  // and the entry node's step times out.
  subscriptions_.push_back(std::move(s));
  return std::nullopt;
}

// An empty reply sends a plain publish; any other reply is attached to the request.
bool ClusterLink::Publish(const std::string& subject, const std::string& reply, std::string_view data) {
  // While the server is away the client would keep what is published for
  // later; a routed request must fail now instead.
  if (closed_ || !connected()) return false;
  const int size = static_cast<int>(data.size());
  if (reply.empty()) return natsConnection_Publish(conn_, subject.c_str(), data.data(), size) == NATS_OK;
  return natsConnection_PublishRequest(conn_, subject.c_str(), reply.c_str(), data.data(), size) == NATS_OK;
}

bool ClusterLink::connected() const { return conn_ && natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED; }

// Falls back to 1 MiB (1,048,576 bytes) when there is no connection or the server reports no
// positive limit.
std::size_t ClusterLink::maxPayload() const {
  const int64_t max = conn_ ? natsConnection_GetMaxPayload(conn_) : 0;
  return max > 0 ? static_cast<std::size_t>(max) : 1024 * 1024;
}

}  // namespace burrow::relay
