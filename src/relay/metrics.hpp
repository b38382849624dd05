#pragma once
// The relay's counters and gauges, rendered in the Prometheus text format
// (version 0.0.4) for the admin listener's /metrics.
//
// One small object, updated by the tunnel and public sides as things
// happen and read whole on a scrape. A mutex keeps the figures of one
// scrape consistent with each other (a histogram's count equals its +Inf
// bucket) whatever thread updates them. Label values that are known ahead
// (status classes, registration results) are present from the start at 0,
// so a rate over them never starts from a missing series.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace burrow::relay {

class Metrics {
 public:
  Metrics();

  // gauge burrowlink_relay_tunnels_live
  void tunnelOpened();
  void tunnelClosed();

  // counter burrowlink_relay_registrations_total{result="ok"|code in lower case}
  void registration(std::string_view result);

  // gauge burrowlink_relay_requests_in_flight;
  // counter burrowlink_relay_requests_total{class="1xx".."5xx"} (a status
  // outside 100-599 counts as class="other");
  // histogram burrowlink_relay_request_duration_seconds;
  // counter burrowlink_relay_bytes_total{direction="in"|"out"}, "in" being
  // what visitors sent, "out" what they received.
  void requestStarted();
  void requestFinished(int status, double seconds, std::uint64_t bytesIn, std::uint64_t bytesOut);

  // gauge burrowlink_relay_public_connections
  void connectionOpened();
  void connectionClosed();

  // gauge burrowlink_relay_inspect_bytes: what the inspector's rings hold.
  void inspectBytes(std::uint64_t bytes);

  // Only on a node of a cluster (the families are left out otherwise):
  // gauge burrowlink_relay_cluster_connected (1 while NATS is reachable),
  // gauge burrowlink_relay_cluster_claims (names this node holds),
  // counters burrowlink_relay_cluster_routed_out_total and _in_total
  // (public requests sent to the holder, taken for a tunnel here),
  // gauge burrowlink_relay_cluster_nats_rtt_seconds (last round trip).
  void clusterJoined();
  void clusterConnected(bool connected);
  void clusterClaims(std::size_t claims);
  void routedOut();
  void routedIn();
  void natsRoundTrip(double seconds);

  // Every family with its HELP and TYPE lines, one sample per line, ending
  // in a line feed.
  std::string Render() const;

  // Upper bounds of the duration histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kDurationBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

 private:
  mutable std::mutex mutex_;
  std::int64_t tunnelsLive_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> registrations_;
  std::int64_t requestsInFlight_ = 0;
  std::array<std::uint64_t, 6> requestsByClass_{};  // 1xx..5xx, other
  // Observations per bucket, not yet cumulative; the last is above 30 s.
  std::array<std::uint64_t, kDurationBuckets.size() + 1> durationCounts_{};
  double durationSum_ = 0;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::int64_t publicConnections_ = 0;
  std::uint64_t inspectBytes_ = 0;
  bool cluster_ = false;
  bool clusterConnected_ = false;
  std::size_t clusterClaims_ = 0;
  std::uint64_t routedOut_ = 0;
  std::uint64_t routedIn_ = 0;
  double natsRtt_ = 0;
};

}  // namespace burrow::relay
