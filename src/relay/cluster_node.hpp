#pragma once
// This relay's part in a cluster of relay nodes.
//
// - Claims: a registration takes its names in the shared claims bucket
//   (cluster_claims.hpp decides how); the node rewrites its claims at a third
//   of the bucket's time-to-live, and gives up a tunnel whose name another
//   node or tunnel has since taken.
// - The view: a watch on the bucket tells every node who holds which name.
// - Routing: a public request for a name held elsewhere goes to the holder
//   in pieces (cluster_route.hpp) and comes back the same way; the holder
//   answers it through its own tunnel.
// - Tokens: the cluster's token bucket, watched, joins each node's token
//   file.
//
// Everything here runs on the relay's io_context; the link hands it the
// NATS client's results there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/cluster_claims.hpp"
#include "relay/cluster_link.hpp"
#include "relay/cluster_route.hpp"
#include "relay/metrics.hpp"
#include "relay/tokens.hpp"
#include "relay/tunnel.hpp"

namespace burrow::relay {

// Who sent a routed request, for the holder's inspector.
struct RouteOrigin {
  std::string client;
  std::string scheme;
  std::string host;
};

using route::RoutedText;

// How a routed request ended on the entry node: the holder's result, or
// the status and text the entry answers with itself.
struct RouteOutcome {
  std::optional<ExchangeResult> result;
  int status = 0;
  std::string title;
  std::string detail;
};

class ClusterNode {
 public:
  struct Hooks {
    // Answers a routed request with this node's tunnel for name: the result
    // of its exchange. requestText is an HTTP_REQUEST message.
    std::function<boost::asio::awaitable<ExchangeResult>(claims::ClaimName name, RoutedText request,
                                                         RouteOrigin origin)>
        answer;
    // True when a live tunnel on this node answers for name.
    std::function<bool(const claims::ClaimName& name)> holds;
    // The claim of this tunnel passed to another node or tunnel.
    std::function<void(std::uint64_t tunnelId)> claimLost;
    // The cluster's tokens changed.
    std::function<void()> tokensChanged;
  };
  struct Limits {
    std::chrono::seconds answerWithin{30};
    std::uint64_t maxText = 72ull << 20;  // an HTTP_REQUEST or HTTP_RESPONSE, Base64 body and all
    std::chrono::seconds stepWithin{10};  // each routing step but the one that waits for the agent
  };

  ClusterNode(boost::asio::io_context& io, std::unique_ptr<ClusterLink> link, Metrics& metrics, Limits limits,
              Hooks hooks);
  ~ClusterNode();

  // Subscribes, watches, loads the cluster's tokens (blocking, at start)
  // and starts the refresh.
  MaybeError Start();
  // Ends every task; claims are left to expire, so that another node can
  // take them once the agents come back there.
  void Stop();

  const std::string& node() const { return link_->settings().node; }
  bool connected() const { return link_->connected(); }

  enum class ClaimStatus { ok, refused, unavailable };
  struct ClaimResult {
    ClaimStatus status = ClaimStatus::unavailable;
    std::string code;  // for refused: the REGISTER_ERROR code
  };
  // Takes name for this node's tunnel.
  boost::asio::awaitable<ClaimResult> Claim(claims::ClaimName name, std::string tokenDigest,
                                            std::uint64_t tunnelId);
  // The tunnel ended: the claims on its subdomain and domain (if any) are
  // removed, where still its own.
  void Release(const std::string& subdomain, const std::string& domain, std::uint64_t tunnelId);

  // The node that holds name, when the view names one other than this
  // node and its claim is fresh.
  std::optional<std::string> HolderElsewhere(const claims::ClaimName& name) const;
  // Sends a public request to the node holding its tunnel and waits for
  // the answer.
  boost::asio::awaitable<RouteOutcome> Route(std::string holder, claims::ClaimName name, RoutedText request,
                                             RouteOrigin origin);

  // The records of the cluster's token bucket.
  const std::vector<TokenRecord>& tokens() const { return tokens_; }

 private:
  struct Mine {
    claims::ClaimName name;
    std::string tokenDigest;
    std::uint64_t tunnelId = 0;
    std::uint64_t revision = 0;
  };
  struct Waiter;
  struct Inbound;

  boost::asio::awaitable<ClaimResult> claimKey(std::string key, claims::ClaimName name, std::string tokenDigest,
                                               std::uint64_t tunnelId);
  void releaseName(const claims::ClaimName& name, std::uint64_t tunnelId);
  void lose(const std::string& key);
  void onClaimChange(KvChange change);
  void onTokenChange(KvChange change);
  boost::asio::awaitable<void> upkeep();
  // Queues the claims that are due and starts workers for them, a bounded
  // number at a time.
  void refreshDue();
  boost::asio::awaitable<void> refreshWorker();
  boost::asio::awaitable<void> refreshOne(std::string key);
  std::int64_t nowMillis() const;

  // Routing, entry side: one step of request and reply.
  boost::asio::awaitable<std::optional<route::Message>> step(const std::string& subject, std::string message,
                                                             std::chrono::seconds within, std::string& keep);
  void onReply(const std::string& subject, std::string data);
  // Holder side.
  void onRouted(std::string reply, std::string data);
  void replyFail(const std::string& reply, int status, std::string reason);
  boost::asio::awaitable<void> runInbound(std::uint64_t xid, std::string reply);
  std::size_t pieceSize() const;

  boost::asio::io_context& io_;
  std::unique_ptr<ClusterLink> link_;
  Metrics& metrics_;
  Limits limits_;
  Hooks hooks_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_;
  boost::asio::steady_timer upkeepTimer_;

  // Claims this node holds, by key.
  std::map<std::string, Mine> mine_;
  claims::RefreshPlan refresh_;
  std::deque<std::string> refreshQueue_;
  std::size_t refreshWorkers_ = 0;

  // The watched view; `next` fills during a restarted watch's first pass
  // and replaces `view` once it is complete.
  struct View {
    claims::ClaimView claims;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> seenAt;
  };
  View view_;
  std::optional<View> nextView_;

  std::vector<TokenRecord> tokens_;
  std::optional<std::map<std::string, TokenRecord>> nextTokens_;
  std::map<std::string, TokenRecord> tokenMap_;  // by bucket key

  // Routing state.
  std::string replyPrefix_;
  std::uint64_t nextStep_ = 0;
  std::unordered_map<std::uint64_t, Waiter*> waiting_;
  std::uint64_t nextInbound_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Inbound>> inbound_;
  std::uint64_t inboundBytes_ = 0;  // what the routed requests here hold
  using InboundIt = std::unordered_map<std::uint64_t, std::unique_ptr<Inbound>>::iterator;
  InboundIt dropInbound(InboundIt it);
};

// Subjects: a node takes routed requests on kRouteSubject + node, and the
// replies to its own steps on kReplySubject + node + ".<n>".
inline constexpr std::string_view kRouteSubject = "burrowlink.route.";
inline constexpr std::string_view kReplySubject = "burrowlink.reply.";
// At most this many routed requests are taken at once, holding at most this
// many bytes of requests and answers; more get 503.
inline constexpr std::size_t kMaxInbound = 512;
inline constexpr std::uint64_t kMaxInboundBytes = 1ull << 30;
// Claims rewritten at once: the store's round trip, not the node, limits a
// node's refresh rate when they go one by one.
inline constexpr std::size_t kRefreshesAtOnce = 32;

}  // namespace burrow::relay
