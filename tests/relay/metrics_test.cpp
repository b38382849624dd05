/*
 * Checks the relay's metrics by rendering them as Prometheus text and reading that text back with
 * Parse. Parse keeps each sample's value, each family's TYPE and which families have a HELP line.
 * It also checks that every sample sits under the TYPE line of its own family and appears only
 * once. The tests then compare a fresh Metrics, one fed a known series of events, and one fed
 * malformed inputs, against exact expected samples.
 */
#include "relay/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace burrow::relay {
namespace {

// What Parse recovered: samples are keyed by the whole series text, labels included, so each label
// combination is its own entry.
struct Scrape {
  std::map<std::string, std::string> samples;  // "name{labels}" -> value
  std::map<std::string, std::string> types;    // family -> type
  std::set<std::string> helps;
};

// Reads the text format back, checking on the way that every sample
// follows its family's TYPE line.
Scrape Parse(const std::string& text) {
  Scrape s;
  std::istringstream in(text);
  std::string line;
  // Name from the latest TYPE line. It starts empty, and starts_with("") is true, so a sample
  // before any TYPE line passes the prefix check unnoticed.
  std::string family;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // Takes the name between "# HELP " and the next space; with no space, find returns npos and
      // substr keeps the rest of the line.
      s.helps.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.starts_with("# TYPE ")) {
      const std::size_t space = line.find(' ', 7);
      family = line.substr(7, space - 7);
      s.types[family] = line.substr(space + 1);
    } else {
      // Splitting at the last space lets a label value hold spaces: "x{a=\"b c\"} 1" gives key
      // "x{a=\"b c\"}" and value "1".
      const std::size_t space = line.rfind(' ');
      const std::string key = line.substr(0, space);
      // A prefix match rather than equality, so histogram series such as "..._seconds_bucket{...}"
      // and "..._seconds_count" pass under their family "..._seconds".
      EXPECT_TRUE(key.starts_with(family)) << line;
      // emplace returns false when the key is already present, which flags a series rendered
      // twice.
      EXPECT_TRUE(s.samples.emplace(key, line.substr(space + 1)).second) << "duplicate " << line;
    }
  }
  return s;
}

TEST(Metrics, RendersEveryFamilyWithItsType) {
  // Nothing is recorded, so this checks that every family is rendered before its first event.
  const Scrape s = Parse(Metrics().Render());
  const std::map<std::string, std::string> expected = {
      {"burrowlink_relay_tunnels_live", "gauge"},
      {"burrowlink_relay_registrations_total", "counter"},
      {"burrowlink_relay_requests_in_flight", "gauge"},
      {"burrowlink_relay_requests_total", "counter"},
      {"burrowlink_relay_request_duration_seconds", "histogram"},
      {"burrowlink_relay_bytes_total", "counter"},
      {"burrowlink_relay_public_connections", "gauge"},
      {"burrowlink_relay_inspect_bytes", "gauge"},
  };
  // Comparing the whole map also fails if an unexpected family is rendered.
  EXPECT_EQ(s.types, expected);
  for (const auto& [family, type] : expected) EXPECT_TRUE(s.helps.contains(family)) << family;
  // Known label values are there from the start, at zero.
  EXPECT_EQ(s.samples.at("burrowlink_relay_registrations_total{result=\"subdomain_taken\"}"), "0");
  EXPECT_EQ(s.samples.at("burrowlink_relay_requests_total{class=\"5xx\"}"), "0");
  EXPECT_EQ(s.samples.at("burrowlink_relay_request_duration_seconds_count"), "0");
}

// Expected values traced: tunnels 2 opened minus 1 closed is 1; in flight is 5 started minus 4
// finished, so 1; the third finish argument sums to 10+0+5+0=15 bytes in, the fourth to
// 1000+0+300+20=1320 bytes out.
TEST(Metrics, CountsWhatHappened) {
  Metrics m;
  m.tunnelOpened();
  m.tunnelOpened();
  m.tunnelClosed();
  m.registration("ok");
  m.registration("ok");
  // The code is rendered lower-cased, as result="invalid_token".
  m.registration("INVALID_TOKEN");
  m.connectionOpened();
  for (int i = 0; i < 5; ++i) m.requestStarted();
  m.requestFinished(200, 0.0005, 10, 1000);
  m.requestFinished(204, 0.001, 0, 0);  // on a bucket's bound: counts in that bucket
  m.requestFinished(404, 0.2, 5, 300);
  m.requestFinished(502, 45, 0, 20);    // past the last bound: only in +Inf
  m.inspectBytes(7000);
  m.inspectBytes(4096);                  // a gauge: the last value stands
  const Scrape s = Parse(m.Render());

  // Histogram buckets are cumulative: 0.0005 and 0.001 give 2 at le 0.001, 0.2 raises le 0.25 to
  // 3, and 45 lies past 30, so it appears only in +Inf and in the count of 4.
  const std::map<std::string, std::string> expected = {
      {"burrowlink_relay_tunnels_live", "1"},
      {"burrowlink_relay_registrations_total{result=\"ok\"}", "2"},
      {"burrowlink_relay_registrations_total{result=\"invalid_token\"}", "1"},
      {"burrowlink_relay_requests_in_flight", "1"},
      {"burrowlink_relay_requests_total{class=\"2xx\"}", "2"},
      {"burrowlink_relay_requests_total{class=\"4xx\"}", "1"},
      {"burrowlink_relay_requests_total{class=\"5xx\"}", "1"},
      {"burrowlink_relay_requests_total{class=\"3xx\"}", "0"},
      {"burrowlink_relay_request_duration_seconds_bucket{le=\"0.001\"}", "2"},
      {"burrowlink_relay_request_duration_seconds_bucket{le=\"0.1\"}", "2"},
      {"burrowlink_relay_request_duration_seconds_bucket{le=\"0.25\"}", "3"},
      {"burrowlink_relay_request_duration_seconds_bucket{le=\"30\"}", "3"},
      {"burrowlink_relay_request_duration_seconds_bucket{le=\"+Inf\"}", "4"},
      {"burrowlink_relay_request_duration_seconds_count", "4"},
      {"burrowlink_relay_bytes_total{direction=\"in\"}", "15"},
      {"burrowlink_relay_bytes_total{direction=\"out\"}", "1320"},
      {"burrowlink_relay_public_connections", "1"},
      {"burrowlink_relay_inspect_bytes", "4096"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(s.samples.at(key), value) << key;
  // The sum is 0.0005+0.001+0.2+45=45.2015; it is compared with a tolerance because it is a
  // floating-point total.
  EXPECT_NEAR(std::stod(s.samples.at("burrowlink_relay_request_duration_seconds_sum")), 45.2015, 1e-9);

  // Buckets rise with their bounds and never fall.
  double lastBound = 0;
  std::uint64_t lastCount = 0;
  // Keys are built with the stream's default double formatting, so this only finds each bucket if
  // Render writes bounds the same way (0.001 as "0.001", 30 as "30").
  for (const double bound : Metrics::kDurationBuckets) {
    std::ostringstream key;
    key << "burrowlink_relay_request_duration_seconds_bucket{le=\"" << bound << "\"}";
    const std::uint64_t count = std::stoull(s.samples.at(key.str()));
    // lastBound starts at 0, so this also requires the first bound to be positive.
    EXPECT_GT(bound, lastBound);
    EXPECT_GE(count, lastCount) << key.str();
    lastBound = bound;
    lastCount = count;
  }
}

TEST(Metrics, OddValuesStayInTheFormat) {
  Metrics m;
  // The result code holds a quote, a backslash and a newline, each of which must be escaped inside
  // a label value.
  m.registration("we\"ird\\\ncode");
  m.requestStarted();
  // Status 0 and status 700 both fall outside 1xx to 5xx.
  m.requestFinished(0, -1, 0, 0);  // no status sent, a clock that went back
  m.requestStarted();
  m.requestFinished(700, std::nan(""), 0, 0);
  const std::string text = m.Render();
  const Scrape s = Parse(text);
  EXPECT_EQ(s.samples.at("burrowlink_relay_registrations_total{result=\"we\\\"ird\\\\\\ncode\"}"), "1");
  // Both out-of-range statuses land in the "other" class.
  EXPECT_EQ(s.samples.at("burrowlink_relay_requests_total{class=\"other\"}"), "2");
  // A negative duration and a NaN duration both count in the 0.001 bucket.
  EXPECT_EQ(s.samples.at("burrowlink_relay_request_duration_seconds_bucket{le=\"0.001\"}"), "2");
  // Neither adds anything to the sum, so it stays "0"; a NaN added there would turn the sum into
  // NaN.
  EXPECT_EQ(s.samples.at("burrowlink_relay_request_duration_seconds_sum"), "0");
}

}  // namespace
}  // namespace burrow::relay
