/*
 * Counts the relay's tunnels, registrations, public traffic, inspector memory and cluster state,
 * and renders them in the Prometheus text exposition format. Each recording method and Render take
 * the one mutex, so a scrape sees all values at one moment. Gauges such as inspectBytes,
 * clusterClaims and natsRoundTrip are overwritten with the latest value, counters only grow, and
 * the live counts rely on callers pairing opened with closed and started with finished. Cluster
 * families are rendered only after clusterJoined has been called.
 */
#include "relay/metrics.hpp"

#include <charconv>
#include <cmath>

#include "relay/http_syntax.hpp"

namespace burrow::relay {

namespace {

// Indexed by the class requestFinished computes: 0 for 1xx up to 4 for 5xx, and 5 for any status
// outside 100 to 599.
constexpr std::array<std::string_view, 6> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};

// What a REGISTER can end in; each result has a series from the start.
constexpr std::array<std::string_view, 8> kRegistrationResults = {
    "ok",          "auth_required",     "invalid_token",         "token_expired",
    "subdomain_taken", "invalid_subdomain", "subdomain_not_allowed", "domain_not_allowed"};

std::string FormatDouble(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars without a format gives the shortest text that reads back as the same double, so 0.25
  // prints as "0.25"; on failure "0" is written.
  return ec == std::errc{} ? std::string(buf, end) : std::string("0");
}

// A label value in double quotes: backslash, double quote and line feed
// escaped as the text format asks.
std::string LabelValue(std::string_view v) {
  // A value a"b comes out as "a\"b", quotes included, ready to follow "name=".
  std::string out = "\"";
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The format wants each family's HELP and TYPE lines before its samples, so callers write this
// first.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

Metrics::Metrics() {
  // Seeding zero for each known result makes every series exist from the first scrape, so a rate
  // over it starts at 0 rather than from nothing.
  for (const std::string_view result : kRegistrationResults) registrations_.emplace(result, 0);
}

void Metrics::tunnelOpened() {
  const std::lock_guard lock(mutex_);
  ++tunnelsLive_;
}

void Metrics::tunnelClosed() {
  const std::lock_guard lock(mutex_);
  --tunnelsLive_;
}

void Metrics::registration(std::string_view result) {
  // Lower-casing happens before the lock to keep the work outside it; codes in upper case fold
  // onto the seeded series, and any other result adds a new series on first sight.
  const std::string label = LowerAscii(result);
  const std::lock_guard lock(mutex_);
  ++registrations_[label];
}

void Metrics::requestStarted() {
  const std::lock_guard lock(mutex_);
  ++requestsInFlight_;
}

void Metrics::requestFinished(int status, double seconds, std::uint64_t bytesIn,
                              std::uint64_t bytesOut) {
  // 404 gives 404/100 - 1 = 3, "4xx"; 99 or 600 gives 5, "other".
  const std::size_t statusClass =
      (status >= 100 && status <= 599) ? static_cast<std::size_t>(status / 100 - 1) : 5;
  // NaN fails seconds >= 0, so it, negative and infinite times count as 0 and cannot spoil the
  // sum.
  if (!(seconds >= 0) || std::isinf(seconds)) seconds = 0;  // NaN as well
  std::size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;

  const std::lock_guard lock(mutex_);
  // Each finish takes one from the in-flight gauge, so it must follow a requestStarted for the
  // same request.
  --requestsInFlight_;
  ++requestsByClass_[statusClass];
  ++durationCounts_[bucket];
  durationSum_ += seconds;
  bytesIn_ += bytesIn;
  bytesOut_ += bytesOut;
}

void Metrics::connectionOpened() {
  const std::lock_guard lock(mutex_);
  ++publicConnections_;
}

void Metrics::connectionClosed() {
  const std::lock_guard lock(mutex_);
  --publicConnections_;
}

void Metrics::inspectBytes(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  inspectBytes_ = bytes;
}

void Metrics::clusterJoined() {
  const std::lock_guard lock(mutex_);
  cluster_ = true;
}

void Metrics::clusterConnected(bool connected) {
  const std::lock_guard lock(mutex_);
  clusterConnected_ = connected;
}

void Metrics::clusterClaims(std::size_t claims) {
  const std::lock_guard lock(mutex_);
  clusterClaims_ = claims;
}

void Metrics::routedOut() {
  const std::lock_guard lock(mutex_);
  ++routedOut_;
}

void Metrics::routedIn() {
  const std::lock_guard lock(mutex_);
  ++routedIn_;
}

void Metrics::natsRoundTrip(double seconds) {
  const std::lock_guard lock(mutex_);
  natsRtt_ = seconds;
}

std::string Metrics::Render() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(4096);

  Family(out, "burrowlink_relay_tunnels_live", "gauge", "Agent tunnels registered and connected now.");
  Sample(out, "burrowlink_relay_tunnels_live", {}, std::to_string(tunnelsLive_));

  Family(out, "burrowlink_relay_registrations_total", "counter",
         "REGISTER messages answered, by result (ok or the error code).");
  for (const auto& [result, count] : registrations_) {
    Sample(out, "burrowlink_relay_registrations_total", "result=" + LabelValue(result),
           std::to_string(count));
  }

  Family(out, "burrowlink_relay_requests_in_flight", "gauge",
         "Public requests received and not yet answered.");
  Sample(out, "burrowlink_relay_requests_in_flight", {}, std::to_string(requestsInFlight_));

  Family(out, "burrowlink_relay_requests_total", "counter",
         "Public requests answered, by status class.");
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    Sample(out, "burrowlink_relay_requests_total", "class=" + LabelValue(kClasses[i]),
           std::to_string(requestsByClass_[i]));
  }

  Family(out, "burrowlink_relay_request_duration_seconds", "histogram",
         "Time from a public request's head to the end of its answer.");
  // Histogram buckets in this format are cumulative: each le sample counts every request at or
  // below its bound, so the per-bucket counts are summed as they are written.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += durationCounts_[i];
    Sample(out, "burrowlink_relay_request_duration_seconds_bucket",
           "le=" + LabelValue(FormatDouble(kDurationBuckets[i])), std::to_string(cumulative));
  }
  // The counter past the last bound holds the times above every bound; adding it makes +Inf and
  // _count equal to all finished requests.
  cumulative += durationCounts_.back();
  Sample(out, "burrowlink_relay_request_duration_seconds_bucket", "le=\"+Inf\"",
         std::to_string(cumulative));
  Sample(out, "burrowlink_relay_request_duration_seconds_sum", {}, FormatDouble(durationSum_));
  Sample(out, "burrowlink_relay_request_duration_seconds_count", {}, std::to_string(cumulative));

  Family(out, "burrowlink_relay_bytes_total", "counter",
         "Bytes of public traffic: in from visitors, out to them.");
  Sample(out, "burrowlink_relay_bytes_total", "direction=\"in\"", std::to_string(bytesIn_));
  Sample(out, "burrowlink_relay_bytes_total", "direction=\"out\"", std::to_string(bytesOut_));

  Family(out, "burrowlink_relay_public_connections", "gauge",
         "Visitor connections open now, plain and TLS.");
  Sample(out, "burrowlink_relay_public_connections", {}, std::to_string(publicConnections_));

  Family(out, "burrowlink_relay_inspect_bytes", "gauge",
         "Bytes the request inspector holds now, over every tunnel's ring.");
  Sample(out, "burrowlink_relay_inspect_bytes", {}, std::to_string(inspectBytes_));
  // A relay outside a cluster stops here, so cluster series never appear with zeros that describe
  // nothing.
  if (!cluster_) return out;

  Family(out, "burrowlink_relay_cluster_connected", "gauge", "1 while this node reaches the cluster's NATS server.");
  Sample(out, "burrowlink_relay_cluster_connected", {}, clusterConnected_ ? "1" : "0");
  Family(out, "burrowlink_relay_cluster_claims", "gauge", "Names whose tunnels this node holds for the cluster.");
  Sample(out, "burrowlink_relay_cluster_claims", {}, std::to_string(clusterClaims_));
  Family(out, "burrowlink_relay_cluster_routed_out_total", "counter",
         "Public requests sent to the node that holds their tunnel.");
  Sample(out, "burrowlink_relay_cluster_routed_out_total", {}, std::to_string(routedOut_));
  Family(out, "burrowlink_relay_cluster_routed_in_total", "counter",
         "Requests taken from other nodes for a tunnel held here.");
  Sample(out, "burrowlink_relay_cluster_routed_in_total", {}, std::to_string(routedIn_));
  Family(out, "burrowlink_relay_cluster_nats_rtt_seconds", "gauge", "The last measured round trip to the NATS server.");
  Sample(out, "burrowlink_relay_cluster_nats_rtt_seconds", {}, FormatDouble(natsRtt_));
  return out;
}

}  // namespace burrow::relay
