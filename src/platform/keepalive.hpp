#pragma once
// TCP keep-alive on the relay connection. A relay (or a path to it) that
// dies without a FIN or RST leaves a quiet connection that no read would
// ever end: the agent would stay "live" forever. With keep-alive on, the
// kernel probes the idle connection and, when the probes go unanswered,
// fails the pending read, so the reconnect loop takes over.
//
// The option names differ between Linux and Windows; this file is the one
// place that knows them.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace burrow::platform {

struct KeepAlive {
  std::chrono::seconds idle;      // quiet time before the first probe
  std::chrono::seconds interval;  // time between unanswered probes
  int count;                      // unanswered probes before the connection fails
};

// The relay connection's values: a dead relay is noticed within about
// 15 s + 4 × 15 s of silence.
inline constexpr KeepAlive kRelayKeepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 4};

// Turns keep-alive on for a connected socket with these values. On Windows
// headers without the per-socket count option, the count is the system's
// (10 probes).
boost::system::error_code EnableKeepAlive(boost::asio::ip::tcp::socket& socket,
                                          const KeepAlive& values);

// EnableKeepAlive with the relay connection's values, best effort: a system
// that refuses the options still gets its connection, only without the
// probes. Called once by the dial, right after the TCP connect.
void EnableRelayKeepAlive(boost::asio::ip::tcp::socket& socket);

// For tests: the values EnableRelayKeepAlive uses from now on, so a test
// sees a dead connection fail within seconds; kRelayKeepAlive restores the
// product's values. Set it while no dial runs.
void SetRelayKeepAliveForTesting(const KeepAlive& values);

}  // namespace burrow::platform
