#pragma once
// The command line of burrowlink-relay, built with the project's own parser
// (src/cli): `serve` and `token add|list|revoke`, `--version` on the root.
//
// `serve` checks its flags here, before anything is opened, and hands the
// checked and normalised options to the run function it is given; the
// program's entry (main.cpp) supplies that function. The token commands run
// here (token_commands.hpp) and write to the streams given to
// BuildRelayCommand.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "common/error.hpp"
#include "relay/token_commands.hpp"

namespace burrow::relay {

struct ServeOptions {
  std::string listen = "0.0.0.0:8080";   // HOST:PORT
  std::string domain;                     // base domain, required unless --dev
  std::string tokens;                     // token file, required unless --dev
  std::string admin = "127.0.0.1:9090";
  std::string tlsCert, tlsKey;            // both or neither
  std::string publicUrlBase;              // optional --public-url override, e.g. "https://example.com:443" — scheme+host+port used to build each tunnel's public URL; default derived from listen port and TLS
  bool dev = false;
  bool trustForwarded = false;
  std::string logFormat = "text";         // text|json
  std::int64_t pingInterval = 20;         // seconds
  std::int64_t maxInFlight = 256;         // public requests in flight per tunnel
  std::int64_t maxConnsPerIp = 256;       // public connections per client address
  std::int64_t shutdownGrace = 30;        // seconds
  std::int64_t answerTimeout = 30;        // seconds a public request waits for the agent's answer
  std::int64_t inspectEntries = 200;      // exchanges kept per tunnel; 0 turns the inspector off
  std::int64_t inspectBodyKib = 256;      // of each body kept
  std::int64_t inspectTunnelMib = 16;     // held per tunnel
  std::int64_t inspectTotalMib = 256;     // held over all tunnels
  std::string cluster;                    // nats://HOST:PORT of the cluster's NATS server, or ""
  std::string node;                       // this node's name in the cluster
  std::int64_t claimTtl = 15;             // seconds a dead node's claims outlive it
};
// What `serve` guarantees about the options it passes on:
// - listen and admin read with ParseHostPort; "localhost" is written as
//   127.0.0.1; port 0 (any free port) is allowed; admin "" means no admin
//   listener;
// - domain lower-case without a trailing dot, a valid DNS name or
//   "localhost"; with --dev it defaults to "localhost";
// - tokens as given; with --dev it may be empty (the run function then makes
//   a fresh file with one token);
// - with --dev, listen defaults to 127.0.0.1:8080, and listen and admin must
//   be loopback addresses;
// - publicUrlBase empty or "http(s)://host[:port]" (lower-case, no path,
//   no trailing slash);
// - pingInterval, maxInFlight, maxConnsPerIp, answerTimeout at
//   least 1;
//   shutdownGrace at least 0;
// - inspectEntries 0 to 100000, inspectBodyKib 0 to 51200 (the largest
//   body), inspectTunnelMib and inspectTotalMib 1 to 1048576;
// - cluster "" or "nats://HOST:PORT" (HOST an address, localhost or a DNS
//   name, lower-case); with it, node is required (1-64 of A-Z a-z 0-9 _ -),
//   tokens may be empty (the cluster's tokens only) and claimTtl is 3 to
//   3600; without it, node is refused.

// Opens the token bucket of the cluster at a nats:// address, for the
// token commands' --cluster.
using OpenClusterShelf = std::function<Result<TokenShelf>(const std::string& url)>;

// Builds "burrowlink-relay" with `serve` and `token add|list|revoke`.
std::unique_ptr<cli::Command> BuildRelayCommand(
    std::function<MaybeError(const ServeOptions&)> runServe, const cli::Streams& streams,
    OpenClusterShelf openCluster = {});

// "nats://HOST:PORT", checked and lower-cased; nullopt when it is not one.
std::optional<std::string> ClusterUrl(std::string_view text);

// "HOST:PORT" where HOST is an IPv4 address, an IPv6 address in brackets or
// "localhost", and PORT 0–65535. host is returned without brackets.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view text);
// 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace burrow::relay
