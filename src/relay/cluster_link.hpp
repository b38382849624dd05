#pragma once
// The relay's connection to the NATS server that joins the nodes of a
// cluster: two JetStream key-value buckets (the claims on names, and the
// tokens) and plain subjects for routing requests between nodes.
//
// The NATS client runs its own threads and its calls block. Everything that
// blocks runs on the link's few worker threads, and every result and every
// message is handed to the relay's io_context, where the relay's state
// lives; nothing here touches that state from another thread. Calls made on
// the io_context return awaitables that resume there.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

// The NATS client's handles, kept out of the relay's headers.
struct __natsConnection;
struct __jsCtx;
struct __kvStore;

namespace burrow::relay {

struct ClusterLinkSettings {
  std::string url;                       // nats://HOST:PORT
  std::string node;                      // this node's name
  std::chrono::milliseconds claimTtl{15000};
  std::chrono::milliseconds connectWithin{5000};
  std::chrono::milliseconds callWithin{3000};  // each key-value call
};

enum class Bucket { claims, tokens };

// A key's entry as read; revision is what an update must name.
struct KvEntry {
  std::string value;
  std::uint64_t revision = 0;
};
struct KvRead {
  bool failed = false;           // the store did not answer
  std::optional<KvEntry> entry;  // nullopt: no such key (or deleted)
};
enum class KvWriteOutcome { written, conflict, failed };
struct KvWrite {
  KvWriteOutcome outcome = KvWriteOutcome::failed;
  std::uint64_t revision = 0;  // when written
};

// What a bucket's watch hands on, in order: `reset` when the watch starts
// (again, after a reconnect), the bucket's current entries, `ready` once
// they are all in, then each change as it happens.
struct KvChange {
  enum class Kind { reset, ready, put, remove };
  Kind kind = Kind::put;
  std::string key;
  std::uint64_t revision = 0;
  std::string value;
};

class ClusterLink {
 public:
  using WatchHandler = std::function<void(KvChange)>;
  using MessageHandler = std::function<void(std::string subject, std::string reply, std::string data)>;

  // Connects (blocking, at start only), then opens the buckets or makes
  // them. An error names what failed.
  static Result<std::unique_ptr<ClusterLink>> Open(boost::asio::io_context& io, ClusterLinkSettings settings);
  ~ClusterLink();
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  // Stops the watches and subscriptions: no handler runs after this.
  void Close();

  boost::asio::awaitable<KvRead> Get(Bucket bucket, std::string key);
  boost::asio::awaitable<KvWrite> Create(Bucket bucket, std::string key, std::string value);
  boost::asio::awaitable<KvWrite> Update(Bucket bucket, std::string key, std::string value,
                                         std::uint64_t revision);
  boost::asio::awaitable<bool> Delete(Bucket bucket, std::string key);
  // Blocking forms, for the token commands, which have no io_context.
  KvRead GetNow(Bucket bucket, const std::string& key);
  KvWrite CreateNow(Bucket bucket, const std::string& key, const std::string& value);
  bool DeleteNow(Bucket bucket, const std::string& key);
  // Every live entry of the bucket, for listing; nullopt when the store did
  // not answer.
  std::optional<std::vector<std::pair<std::string, KvEntry>>> ListNow(Bucket bucket);

  // Watches every key of the bucket until Close.
  void Watch(Bucket bucket, WatchHandler handler);
  // Messages on subject (wildcards allowed), handed to the io_context.
  MaybeError Subscribe(const std::string& subject, MessageHandler handler);
  // False when the message could not be queued (not connected, too large).
  bool Publish(const std::string& subject, const std::string& reply, std::string_view data);

  bool connected() const;
  // The largest message the server takes.
  std::size_t maxPayload() const;
  // One round trip to the server, measured on a worker thread; nullopt when
  // it failed.
  boost::asio::awaitable<std::optional<std::chrono::microseconds>> RoundTrip();

  const ClusterLinkSettings& settings() const { return settings_; }

  // What a subscription's callback, on the client's thread, works from.
  struct Shared;
  struct Subscription;

 private:
  ClusterLink(boost::asio::io_context& io, ClusterLinkSettings settings);
  __kvStore* store(Bucket bucket) const;
  template <class T, class F>
  boost::asio::awaitable<T> offload(F f);
  void watchLoop(Bucket bucket, WatchHandler handler);

  boost::asio::io_context& io_;
  ClusterLinkSettings settings_;
  std::shared_ptr<Shared> shared_;
  __natsConnection* conn_ = nullptr;
  __jsCtx* js_ = nullptr;
  __kvStore* claims_ = nullptr;
  __kvStore* tokens_ = nullptr;
  // Each blocking call holds a thread for one round trip to the server.
  boost::asio::thread_pool pool_{8};
  std::vector<std::thread> watchers_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  bool closed_ = false;
};

// Bucket names.
inline constexpr std::string_view kClaimsBucket = "burrowlink-claims";
inline constexpr std::string_view kTokensBucket = "burrowlink-tokens";

}  // namespace burrow::relay
