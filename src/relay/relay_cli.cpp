/*
 * Builds the relay's command tree: serve, and token with add, list and revoke. serve first checks
 * its flags in ReadServeOptions, which normalises addresses, the base domain and the public URL,
 * checks that paired flags agree and holds each number to a range. It returns the first error in
 * the parser's wording and calls the runServe callback only on success. The token subcommands get
 * their storage from ShelfOf, either a token file or a cluster shelf opened through openCluster.
 * ParseHostPort, IsLoopbackHost and ClusterUrl are the address checks these flags share.
 */
#include "relay/relay_cli.hpp"

#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/version.hpp"
#include "relay/host_route.hpp"
#include "relay/names.hpp"
#include "relay/token_commands.hpp"

namespace burrow::relay {

namespace {

constexpr const char* kDevListen = "127.0.0.1:8080";


// Seconds since the Unix epoch from the system clock, handed to the token runners for expiry
// checks.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// In the parser's own words for a bad value.
Error InvalidFlag(std::string_view flag, std::string_view value, std::string_view reason) {
  // Names the rejected value, then the flag with its two leading dashes, then the reason.
  return Error("invalid argument " + Quote(value) + " for " + Quote("--" + std::string(flag)) +
               " flag: " + std::string(reason));
}

MaybeError NoArguments(std::string_view command, const std::vector<std::string>& args) {
  // Any positional argument is an error; only the first one is shown in the message.
  if (args.empty()) return std::nullopt;
  return Error(std::string(command) + " takes no arguments, got " + Quote(args.front()));
}

std::string FormatHostPort(const HostPort& hp) {
  const bool v6 = hp.host.find(':') != std::string::npos;
  return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(hp.port);
}

// An address flag: HOST:PORT, normalised; "localhost" becomes 127.0.0.1.
Result<std::string> AddressFlag(std::string_view flag, const std::string& value, bool loopback) {
  auto hp = ParseHostPort(value);
  if (!hp) {
    return InvalidFlag(flag, value,
                       "want HOST:PORT with an IP address or localhost (such as 0.0.0.0:8080 or "
                       "[::1]:8080)");
  }
  if (hp->host == "localhost") hp->host = "127.0.0.1";
  if (loopback && !IsLoopbackHost(hp->host)) {
    return InvalidFlag(flag, value, "--dev listens on loopback addresses only");
  }
  return FormatHostPort(*hp);
}

// --public-url: "http(s)://host[:port]", an optional "/" at the end.
Result<std::string> PublicUrlFlag(const std::string& value) {
  // The whole URL is lower-cased, so the stored base has a lower-case scheme and host.
  const std::string lower = LowerAscii(value);
  std::string_view rest = lower;
  std::string scheme;
  if (rest.starts_with("https://")) {
    scheme = "https";
  } else if (rest.starts_with("http://")) {
    scheme = "http";
  } else {
    return InvalidFlag("public-url", value, "want http://HOST[:PORT] or https://HOST[:PORT]");
  }
  // Removes the scheme and the three characters of "://".
  rest.remove_prefix(scheme.size() + 3);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  // Refuses a path, query, fragment or user part, a trailing colon with no port, and any host that
  // NormalizeHost reduces to an empty string.
  const bool malformed = rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos ||
                         rest.ends_with(":") || NormalizeHost(rest).empty();
  if (malformed) {
    return InvalidFlag("public-url", value,
                       "want a scheme, a host and an optional port, with no path (such as "
                       "https://example.com)");
  }
  return scheme + "://" + std::string(rest);
}

Result<ServeOptions> ReadServeOptions(const cli::Command& cmd) {
  ServeOptions o;
  o.dev = cmd.GetBool("dev");
  o.trustForwarded = cmd.GetBool("trust-forwarded");

  // The dev address is used only when --listen was not given. An explicit --listen under --dev is
  // kept, but it must still pass the loopback check.
  const std::string listen =
      o.dev && !cmd.Changed("listen") ? std::string(kDevListen) : cmd.GetString("listen");
  auto address = AddressFlag("listen", listen, o.dev);
  if (!address) return address.error();
  o.listen = *address;

  const std::string admin = cmd.GetString("admin");
  // An empty --admin means there is no admin listener at all, so o.admin stays empty.
  if (!admin.empty()) {
    auto adminAddress = AddressFlag("admin", admin, o.dev);
    if (!adminAddress) return adminAddress.error();
    o.admin = *adminAddress;
  } else {
    o.admin.clear();
  }

  const std::string domain = cmd.GetString("domain");
  if (domain.empty()) {
    if (!o.dev) {
      return Error(
          "--domain is required: the base domain, tunnels answer at <subdomain>.BASE (or use "
          "--dev to try the relay on this machine)");
    }
    // Without --domain only --dev can go on, and it uses "localhost" as the base domain.
    o.domain = "localhost";
  } else {
    std::string name = LowerAscii(domain);
    // This branch has a non-empty domain, so there is a last character to test.
    // "Tunnels.Example.com." becomes "tunnels.example.com" before the check.
    if (name.back() == '.') name.pop_back();
    // "localhost" is a single label, which IsValidDomain refuses, so it is let through by name.
    if (name != "localhost" && !IsValidDomain(name)) {
      return InvalidFlag("domain", domain, "not a domain name (such as tunnels.example.com)");
    }
    o.domain = std::move(name);
  }

  o.tokens = cmd.GetString("tokens");
  const std::string cluster = cmd.GetString("cluster");
  o.node = cmd.GetString("node");
  // --node is required with --cluster and refused without it; the URL is checked before the node
  // name.
  if (!cluster.empty()) {
    auto url = ClusterUrl(cluster);
    if (!url) return InvalidFlag("cluster", cluster, "want nats://HOST:PORT");
    o.cluster = *url;
    if (o.node.empty()) return Error("--node is required with --cluster: this node's name, unique in the cluster");
    if (!IsNodeName(o.node)) return InvalidFlag("node", o.node, "want 1-64 of A-Z a-z 0-9 _ -");
  } else if (!o.node.empty()) {
    return Error("--node goes with --cluster");
  }
  // A token file may be left out only under --dev or with --cluster.
  if (o.tokens.empty() && !o.dev && o.cluster.empty()) {
    return Error(
        "--tokens is required: the token file (make one with `burrowlink-relay token add "
        "--tokens FILE --user NAME --plan NAME`)");
  }

  o.tlsCert = cmd.GetString("tls-cert");
  o.tlsKey = cmd.GetString("tls-key");
  // Both TLS files or neither: exactly one given is an error.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return Error("--tls-cert and --tls-key go together: give both files, or neither");
  }

  const std::string publicUrl = cmd.GetString("public-url");
  if (!publicUrl.empty()) {
    auto url = PublicUrlFlag(publicUrl);
    if (!url) return url.error();
    o.publicUrlBase = *url;
  }

  o.logFormat = cmd.GetString("log-format");
  if (o.logFormat != "text" && o.logFormat != "json") {
    return InvalidFlag("log-format", o.logFormat, "want text or json");
  }

  // One row per integer flag. A row that leaves out the maximum gets INT64_MAX, which means no
  // upper bound.
  struct Number {
    const char* flag;
    std::int64_t ServeOptions::*field;
    std::int64_t minimum;
    std::int64_t maximum = INT64_MAX;
  };
  constexpr Number numbers[] = {
      {"ping-interval", &ServeOptions::pingInterval, 1},
      {"max-in-flight", &ServeOptions::maxInFlight, 1},
      {"max-conns-per-ip", &ServeOptions::maxConnsPerIp, 1},
      {"shutdown-grace", &ServeOptions::shutdownGrace, 0},
      {"answer-timeout", &ServeOptions::answerTimeout, 1},
      {"inspect-entries", &ServeOptions::inspectEntries, 0, 100000},
      {"inspect-body-kib", &ServeOptions::inspectBodyKib, 0, 51200},
      {"inspect-tunnel-mib", &ServeOptions::inspectTunnelMib, 1, 1 << 20},
      {"inspect-total-mib", &ServeOptions::inspectTotalMib, 1, 1 << 20},
      {"claim-ttl", &ServeOptions::claimTtl, 3, 3600},
  };
  for (const Number& n : numbers) {
    const std::int64_t value = cmd.GetInt(n.flag);
    if (value < n.minimum) {
      // A minimum of 0 gives "want 0 or more"; --ping-interval 0 gives "want a number of at least
      // 1".
      return InvalidFlag(n.flag, std::to_string(value),
                         n.minimum == 0 ? "want 0 or more" : "want a number of at least " + std::to_string(n.minimum));
    }
    if (value > n.maximum) {
      return InvalidFlag(n.flag, std::to_string(value), "want at most " + std::to_string(n.maximum));
    }
    // The value is written through the member pointer only after both bounds pass. The loop stops
    // at the first flag out of range, in the table's order.
    o.*n.field = value;
  }
  return o;
}

std::unique_ptr<cli::Command> NewServeCommand(
    std::function<MaybeError(const ServeOptions&)> runServe) {
  auto serve = std::make_unique<cli::Command>(
      "serve", "Run the relay: the tunnel endpoint for agents and the public side for visitors");
  serve->SetLongText(
      "Run the relay: the tunnel endpoint for agents and the public side for visitors.\n"
      "\n"
      "One listener serves both. Agents connect to the WebSocket at /tunnel on any host that\n"
      "names no tunnel (the base domain, an IP address, localhost); visitors reach a tunnel at\n"
      "<subdomain>.BASE or at a custom domain its token may hold.\n"
      "\n"
      "--dev runs on this machine only: loopback addresses, base domain localhost, and a\n"
      "fresh token file with one token printed at start.");
  // A default-constructed ServeOptions supplies the flag defaults, so the help text and the parsed
  // options start from the same values.
  const ServeOptions d;
  serve->AddStringFlag("listen", 'l', d.listen,
                       "Address for agents and visitors, HOST:PORT (--dev: 127.0.0.1:8080)");
  serve->AddStringFlag("domain", 'd', "",
                       "Base domain: tunnels answer at <subdomain>.BASE (required unless --dev)");
  serve->AddStringFlag("tokens", 't', "", "Token file (required unless --dev)");
  serve->AddStringFlag("admin", 0, d.admin,
                       "Address of /healthz, /metrics and /inspect/, HOST:PORT (\"\" for none)");
  serve->AddStringFlag("tls-cert", 0, "", "TLS certificate chain file (PEM); serves https and wss");
  serve->AddStringFlag("tls-key", 0, "", "TLS private key file (PEM), with --tls-cert");
  serve->AddStringFlag("public-url", 0, "",
                       "Scheme, host and port of the public side as visitors reach it, such as "
                       "https://example.com (default: from --listen and TLS)");
  serve->AddBoolFlag("dev", 0,
                     "Development mode on this machine (loopback, base domain localhost)");
  serve->AddBoolFlag("trust-forwarded", 0,
                     "Keep incoming X-Forwarded-* headers (behind a trusted proxy)");
  serve->AddStringFlag("log-format", 0, d.logFormat, "Log line format: text or json");
  serve->AddIntFlag("ping-interval", 0, d.pingInterval, "Seconds between PINGs to each agent");
  serve->AddIntFlag("max-in-flight", 0, d.maxInFlight, "Public requests in flight per tunnel");
  serve->AddIntFlag("max-conns-per-ip", 0, d.maxConnsPerIp,
                    "Public connections per client address");
  serve->AddIntFlag("shutdown-grace", 0, d.shutdownGrace,
                    "Seconds in-flight requests get to finish on shutdown");
  serve->AddIntFlag("answer-timeout", 0, d.answerTimeout,
                    "Seconds a public request waits for the tunnel's answer (then 504)");
  serve->AddIntFlag("inspect-entries", 0, d.inspectEntries,
                    "Exchanges kept per tunnel for the request inspector at "
                    "/inspect/<subdomain>/ on --admin (0 turns it off)");
  serve->AddIntFlag("inspect-body-kib", 0, d.inspectBodyKib,
                    "KiB of each request and response body the inspector keeps");
  serve->AddIntFlag("inspect-tunnel-mib", 0, d.inspectTunnelMib,
                    "MiB the inspector holds per tunnel; the oldest exchanges go first");
  serve->AddIntFlag("inspect-total-mib", 0, d.inspectTotalMib,
                    "MiB the inspector holds over all tunnels; the oldest exchanges go first");
  serve->AddStringFlag("cluster", 0, "",
                       "Join the relays that share this NATS server (JetStream on), nats://HOST:PORT");
  serve->AddStringFlag("node", 0, "", "This node's name in the cluster, unique (with --cluster)");
  serve->AddIntFlag("claim-ttl", 0, d.claimTtl,
                    "Seconds a node's claims on names outlive it when it stops refreshing them");
  serve->SetRun([runServe = std::move(runServe)](
                    cli::Command& self, const std::vector<std::string>& args) -> MaybeError {
    // Arguments and flags are checked before the missing-callback error, so bad input is reported
    // even where serve is not available.
    if (auto err = NoArguments("serve", args)) return err;
    auto options = ReadServeOptions(self);
    if (!options) return options.error();
    if (!runServe) return Error("serve is not available in this build");
    return runServe(*options);
  });
  return serve;
}

// The token file of --tokens, or the cluster's bucket of --cluster: one of
// the two.
Result<TokenShelf> ShelfOf(cli::Command& cmd, const OpenClusterShelf& openCluster) {
  const std::string tokens = cmd.GetString("tokens");
  const std::string cluster = cmd.GetString("cluster");
  // Exactly one of --tokens and --cluster is needed: both, or neither, is an error.
  if (tokens.empty() == cluster.empty()) {
    return Error("give the token file with --tokens, or a cluster's NATS server with --cluster (one of the two)");
  }
  if (!tokens.empty()) return FileShelf(tokens);
  // The URL is checked before openCluster, so a malformed address is reported even where the
  // cluster is not available.
  auto url = ClusterUrl(cluster);
  if (!url) return InvalidFlag("cluster", cluster, "want nats://HOST:PORT");
  if (!openCluster) return Error("--cluster is not available in this build");
  return openCluster(*url);
}

std::unique_ptr<cli::Command> NewTokenCommand(const cli::Streams& streams, OpenClusterShelf openCluster) {
  auto token = std::make_unique<cli::Command>("token", "Manage the tokens in a token file or a cluster");
  constexpr const char* kClusterHelp = "The cluster's NATS server, nats://HOST:PORT, instead of a token file";

  auto add = std::make_unique<cli::Command>("add", "Create a token and add it to the token file");
  add->SetLongText(
      "Create a token from 32 bytes of the system's secure random source and add its digest to\n"
      "the token file (created with mode 0600 when missing). The token is printed once, alone\n"
      "on the last line; the file keeps only its SHA-256 digest.");
  add->AddStringFlag("tokens", 't', "", "Token file");
  add->AddStringFlag("cluster", 0, "", kClusterHelp);
  add->AddStringFlag("user", 'u', "", "User name shown to the agent (required)");
  add->AddStringFlag("plan", 'p', "", "Plan name shown to the agent (required)");
  add->AddStringArrayFlag("subdomain", 's',
                          "Subdomain the token may hold; repeat for more (default: any)");
  add->AddStringArrayFlag("domain", 'd', "Custom domain the token may hold; repeat for more");
  add->AddStringFlag("expires", 'e', "",
                     "Expiry, RFC 3339 such as 2030-01-31T00:00:00Z (default: never)");
  add->MarkRequired("user");
  add->MarkRequired("plan");
  // The lambda captures streams and openCluster by value, so each subcommand keeps its own copies
  // after NewTokenCommand returns.
  add->SetRun([streams, openCluster](cli::Command& self, const std::vector<std::string>& args) -> MaybeError {
    if (auto err = NoArguments("token add", args)) return err;
    auto shelf = ShelfOf(self, openCluster);
    if (!shelf) return shelf.error();
    TokenAddOptions o;
    o.tokens = self.GetString("tokens");
    o.user = self.GetString("user");
    o.plan = self.GetString("plan");
    o.subdomains = self.GetStringArray("subdomain");
    o.domains = self.GetStringArray("domain");
    o.expires = self.GetString("expires");
    return RunTokenAdd(o, *shelf, streams, Now());
  });

  auto list = std::make_unique<cli::Command>("list", "List the tokens in the token file");
  list->AddStringFlag("tokens", 't', "", "Token file");
  list->AddStringFlag("cluster", 0, "", kClusterHelp);
  list->SetRun([streams, openCluster](cli::Command& self, const std::vector<std::string>& args) -> MaybeError {
    if (auto err = NoArguments("token list", args)) return err;
    auto shelf = ShelfOf(self, openCluster);
    if (!shelf) return shelf.error();
    return RunTokenList(*shelf, streams, Now());
  });

  auto revoke = std::make_unique<cli::Command>("revoke ID", "Remove a token from the token file");
  revoke->SetLongText(
      "Remove a token from the token file. ID is the id that `token list` shows, or at least 6\n"
      "of its first hex digits. A running relay closes the token's tunnels when it reads the\n"
      "file again.");
  revoke->AddStringFlag("tokens", 't', "", "Token file");
  revoke->AddStringFlag("cluster", 0, "", kClusterHelp);
  revoke->SetRun([streams, openCluster](cli::Command& self, const std::vector<std::string>& args) -> MaybeError {
    // revoke takes exactly one positional argument, the token id or a prefix of it.
    if (args.size() != 1) {
      return Error("token revoke takes one token id, got " + std::to_string(args.size()) +
                   " arguments");
    }
    auto shelf = ShelfOf(self, openCluster);
    if (!shelf) return shelf.error();
    return RunTokenRevoke(*shelf, args.front(), streams);
  });

  token->AddCommand(std::move(add));
  token->AddCommand(std::move(list));
  token->AddCommand(std::move(revoke));
  return token;
}

}  // namespace

// Accepts "[IPv6]:PORT", or "IPv4:PORT" or "localhost:PORT" in any case, and refuses DNS names.
// The host comes back lower-cased.
std::optional<HostPort> ParseHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon. "[::1]" alone fails here, and
    // "[::1]:" passes here but then fails the empty-port check.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    if (!IsIPv6Address(host)) return std::nullopt;
    port = text.substr(close + 2);
  } else {
    // Splits at the last colon. An unbracketed "::1:80" gives host "::1:" ... rather "::1", which
    // fails the IPv4 check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (LowerAscii(host) != "localhost" && !IsIPv4Address(host)) return std::nullopt;
  }
  // At most five digits keeps the running value below 100000, so "99999" is read in full and then
  // refused by the range check. Port 0 is accepted here.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{LowerAscii(host), static_cast<std::uint16_t>(value)};
}

bool IsLoopbackHost(std::string_view host) {
  // Only these two spellings of the IPv6 loopback are recognised.
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  return IsIPv4Address(host) && host.starts_with("127.");
}

std::optional<std::string> ClusterUrl(std::string_view text) {
  constexpr std::string_view kScheme = "nats://";
  // The URL is lower-cased, so the returned URL is the lower-case form.
  std::string url = LowerAscii(text);
  if (!std::string_view(url).starts_with(kScheme)) return std::nullopt;
  const std::string rest = url.substr(kScheme.size());
  // An IP address or localhost form; port 0 is refused here although ParseHostPort accepts it.
  if (auto hp = ParseHostPort(rest)) return hp->port == 0 ? std::nullopt : std::optional(url);
  // A DNS name: ParseHostPort takes addresses only.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || !IsValidDomain(rest.substr(0, colon))) return std::nullopt;
  const std::string port = rest.substr(colon + 1);
  // Digits only, at most five, so std::stoi gets a value no larger than 99999 and the range check
  // decides.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int value = std::stoi(port);
  if (value < 1 || value > 65535) return std::nullopt;
  return url;
}

std::unique_ptr<cli::Command> BuildRelayCommand(
    std::function<MaybeError(const ServeOptions&)> runServe, const cli::Streams& streams,
    OpenClusterShelf openCluster) {
  // The root command carries the version and both subcommand trees; the callbacks move into them.
  auto root = std::make_unique<cli::Command>(
      "burrowlink-relay", "Burrowlink relay \u2014 the server end of Burrowlink tunnels");
  root->SetVersion(std::string(Version));
  root->AddCommand(NewServeCommand(std::move(runServe)));
  root->AddCommand(NewTokenCommand(streams, std::move(openCluster)));
  return root;
}

}  // namespace burrow::relay
