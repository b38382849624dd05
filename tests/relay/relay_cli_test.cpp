// burrowlink-relay's command line: serve's flags and what reaches the run
// function, help texts, the version, and HOST:PORT reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "relay/relay_cli.hpp"

namespace burrow::relay {
namespace {

// Collects what a command line produced: stdout text, stderr text, the returned error's message,
// and the options serve's run function received, empty if it never ran.
struct Outcome {
  std::string out, err, error;
  std::optional<ServeOptions> served;
};

// The run function only records the options and succeeds, so tests see parsing and validation
// without starting a relay.
Outcome RunCli(const std::vector<std::string>& args) {
  Outcome o;
  cli::Streams streams{[&](std::string_view t) { o.out += t; },
                       [&](std::string_view t) { o.err += t; }};
  auto root = BuildRelayCommand(
      [&](const ServeOptions& options) -> MaybeError {
        o.served = options;
        return std::nullopt;
      },
      streams);
  // The error message is copied apart from stderr, which also gets the usage text.
  if (auto err = cli::Execute(*root, args, streams)) o.error = err->message;
  return o;
}

TEST(RelayCliTest, ServeWithDefaults) {
  const Outcome o = RunCli({"serve", "--domain", "Tunnels.Example.com.", "--tokens", "/etc/t"});
  // o.err is streamed so a failing run shows what was printed.
  ASSERT_TRUE(o.served) << o.err;
  const ServeOptions& s = *o.served;
  // Defaults as resolved after parsing; --domain comes back lower-cased with its trailing dot
  // removed.
  EXPECT_EQ(s.listen, "0.0.0.0:8080");
  EXPECT_EQ(s.domain, "tunnels.example.com");
  EXPECT_EQ(s.tokens, "/etc/t");
  EXPECT_EQ(s.admin, "127.0.0.1:9090");
  EXPECT_EQ(s.tlsCert, "");
  EXPECT_EQ(s.tlsKey, "");
  EXPECT_EQ(s.publicUrlBase, "");
  EXPECT_FALSE(s.dev);
  EXPECT_FALSE(s.trustForwarded);
  EXPECT_EQ(s.logFormat, "text");
  EXPECT_EQ(s.pingInterval, 20);
  EXPECT_EQ(s.maxInFlight, 256);
  EXPECT_EQ(s.maxConnsPerIp, 256);
  EXPECT_EQ(s.shutdownGrace, 30);
  EXPECT_EQ(s.inspectEntries, 200);
  EXPECT_EQ(s.inspectBodyKib, 256);
  EXPECT_EQ(s.inspectTunnelMib, 16);
  EXPECT_EQ(s.inspectTotalMib, 256);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// Each value sits on its allowed edge where one exists: zero grace and zero inspect entries, and
// the largest body and total sizes.
TEST(RelayCliTest, ServeWithEveryFlag) {
  const Outcome o = RunCli({"serve", "-l", "[::]:443", "-d", "example.com", "-t", "tokens.txt",
                         "--admin", "localhost:9100", "--tls-cert", "c.pem", "--tls-key", "k.pem",
                         "--public-url", "HTTPS://Example.com:443/", "--trust-forwarded",
                         "--log-format", "json", "--ping-interval", "5",
                         "--max-in-flight", "8", "--max-conns-per-ip", "9", "--shutdown-grace",
                         "0", "--inspect-entries", "0", "--inspect-body-kib", "51200",
                         "--inspect-tunnel-mib", "1", "--inspect-total-mib", "1048576",
                         "--cluster", "NATS://Nats.Internal:4222", "--node", "edge-1_A", "--claim-ttl", "3"});
  ASSERT_TRUE(o.served) << o.err;
  const ServeOptions& s = *o.served;
  EXPECT_EQ(s.listen, "[::]:443");
  EXPECT_EQ(s.admin, "127.0.0.1:9100");
  EXPECT_EQ(s.tlsCert, "c.pem");
  EXPECT_EQ(s.tlsKey, "k.pem");
  // Scheme and host are lower-cased and the trailing slash dropped; the explicit port 443 stays.
  EXPECT_EQ(s.publicUrlBase, "https://example.com:443");
  EXPECT_TRUE(s.trustForwarded);
  EXPECT_EQ(s.logFormat, "json");
  EXPECT_EQ(s.pingInterval, 5);
  EXPECT_EQ(s.maxInFlight, 8);
  EXPECT_EQ(s.maxConnsPerIp, 9);
  EXPECT_EQ(s.shutdownGrace, 0);
  EXPECT_EQ(s.inspectEntries, 0);
  EXPECT_EQ(s.inspectBodyKib, 51200);
  EXPECT_EQ(s.inspectTunnelMib, 1);
  EXPECT_EQ(s.inspectTotalMib, 1048576);
  // The cluster URL is lower-cased, but the node name below keeps its case.
  EXPECT_EQ(s.cluster, "nats://nats.internal:4222");
  EXPECT_EQ(s.node, "edge-1_A");
  EXPECT_EQ(s.claimTtl, 3);
}

// With --cluster, --tokens is not required and stays empty.
TEST(RelayCliTest, ClusterNodeTakesItsTokensFromTheClusterAlone) {
  const Outcome o = RunCli({"serve", "-d", "example.com", "--cluster", "nats://127.0.0.1:4222", "--node", "a"});
  ASSERT_TRUE(o.served) << o.err;
  EXPECT_EQ(o.served->tokens, "");
}

// --dev supplies a loopback listen address and the domain localhost, and drops the need for
// --tokens.
TEST(RelayCliTest, DevMode) {
  Outcome o = RunCli({"serve", "--dev"});
  ASSERT_TRUE(o.served) << o.err;
  EXPECT_TRUE(o.served->dev);
  EXPECT_EQ(o.served->listen, "127.0.0.1:8080");
  EXPECT_EQ(o.served->domain, "localhost");
  EXPECT_EQ(o.served->tokens, "");
  EXPECT_EQ(o.served->admin, "127.0.0.1:9090");

  // Explicit flags override --dev's defaults, and an empty --admin turns the admin listener off.
  o = RunCli({"serve", "--dev", "--listen", "[::1]:0", "--tokens", "t", "--admin", ""});
  ASSERT_TRUE(o.served) << o.err;
  EXPECT_EQ(o.served->listen, "[::1]:0");
  EXPECT_EQ(o.served->tokens, "t");
  EXPECT_EQ(o.served->admin, "");

  // Under --dev, a non-loopback address is refused for --listen and for --admin alike.
  o = RunCli({"serve", "--dev", "--listen", "0.0.0.0:8080"});
  EXPECT_FALSE(o.served);
  EXPECT_EQ(o.error,
            "invalid argument \"0.0.0.0:8080\" for \"--listen\" flag: --dev listens on loopback "
            "addresses only");
  o = RunCli({"serve", "--dev", "--admin", "0.0.0.0:9090"});
  EXPECT_FALSE(o.served);
  EXPECT_NE(o.error.find("--dev listens on loopback addresses only"), std::string::npos);
}

// Each case must stop before the run function and give an exact error. The bounds shown: ping
// interval, in-flight, per-IP connections and per-tunnel and total inspector sizes at least 1;
// grace and inspect entries 0 or more; entries at most 100000, body at most 51200 KiB, total at
// most 1048576 MiB; claim TTL at least 3.
TEST(RelayCliTest, ServeFlagErrors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"NoDomain", {"serve", "--tokens", "t"},
       "--domain is required: the base domain, tunnels answer at <subdomain>.BASE (or use --dev "
       "to try the relay on this machine)"},
      {"NoTokens", {"serve", "--domain", "example.com"},
       "--tokens is required: the token file (make one with `burrowlink-relay token add --tokens "
       "FILE --user NAME --plan NAME`)"},
      {"BadDomain", {"serve", "--domain", "example", "--tokens", "t"},
       "invalid argument \"example\" for \"--domain\" flag: not a domain name (such as "
       "tunnels.example.com)"},
      {"AddressDomain", {"serve", "--domain", "10.0.0.1", "--tokens", "t"},
       "invalid argument \"10.0.0.1\" for \"--domain\" flag: not a domain name (such as "
       "tunnels.example.com)"},
      {"ListenWithoutPort", {"serve", "--dev", "--listen", "127.0.0.1"},
       "invalid argument \"127.0.0.1\" for \"--listen\" flag: want HOST:PORT with an IP address "
       "or localhost (such as 0.0.0.0:8080 or [::1]:8080)"},
      {"ListenHostName", {"serve", "--dev", "--listen", "example.com:80"},
       "invalid argument \"example.com:80\" for \"--listen\" flag: want HOST:PORT with an IP "
       "address or localhost (such as 0.0.0.0:8080 or [::1]:8080)"},
      {"ListenBadPort", {"serve", "--dev", "--listen", "127.0.0.1:70000"},
       "invalid argument \"127.0.0.1:70000\" for \"--listen\" flag: want HOST:PORT with an IP "
       "address or localhost (such as 0.0.0.0:8080 or [::1]:8080)"},
      {"AdminBad", {"serve", "--dev", "--admin", "9090"},
       "invalid argument \"9090\" for \"--admin\" flag: want HOST:PORT with an IP address or "
       "localhost (such as 0.0.0.0:8080 or [::1]:8080)"},
      {"CertWithoutKey", {"serve", "--dev", "--tls-cert", "c.pem"},
       "--tls-cert and --tls-key go together: give both files, or neither"},
      {"KeyWithoutCert", {"serve", "--dev", "--tls-key", "k.pem"},
       "--tls-cert and --tls-key go together: give both files, or neither"},
      {"LogFormat", {"serve", "--dev", "--log-format", "xml"},
       "invalid argument \"xml\" for \"--log-format\" flag: want text or json"},
      {"PingInterval", {"serve", "--dev", "--ping-interval", "-1"},
       "invalid argument \"-1\" for \"--ping-interval\" flag: want a number of at least 1"},
      {"MaxInFlight", {"serve", "--dev", "--max-in-flight", "0"},
       "invalid argument \"0\" for \"--max-in-flight\" flag: want a number of at least 1"},
      {"MaxConns", {"serve", "--dev", "--max-conns-per-ip", "0"},
       "invalid argument \"0\" for \"--max-conns-per-ip\" flag: want a number of at least 1"},
      {"Grace", {"serve", "--dev", "--shutdown-grace", "-5"},
       "invalid argument \"-5\" for \"--shutdown-grace\" flag: want 0 or more"},
      {"InspectEntriesNegative", {"serve", "--dev", "--inspect-entries", "-1"},
       "invalid argument \"-1\" for \"--inspect-entries\" flag: want 0 or more"},
      {"InspectEntriesHuge", {"serve", "--dev", "--inspect-entries", "100001"},
       "invalid argument \"100001\" for \"--inspect-entries\" flag: want at most 100000"},
      {"InspectBodyNegative", {"serve", "--dev", "--inspect-body-kib", "-1"},
       "invalid argument \"-1\" for \"--inspect-body-kib\" flag: want 0 or more"},
      {"InspectBodyPastLargestBody", {"serve", "--dev", "--inspect-body-kib", "51201"},
       "invalid argument \"51201\" for \"--inspect-body-kib\" flag: want at most 51200"},
      {"InspectTunnelZero", {"serve", "--dev", "--inspect-tunnel-mib", "0"},
       "invalid argument \"0\" for \"--inspect-tunnel-mib\" flag: want a number of at least 1"},
      {"InspectTotalZero", {"serve", "--dev", "--inspect-total-mib", "0"},
       "invalid argument \"0\" for \"--inspect-total-mib\" flag: want a number of at least 1"},
      {"InspectTotalHuge", {"serve", "--dev", "--inspect-total-mib", "1048577"},
       "invalid argument \"1048577\" for \"--inspect-total-mib\" flag: want at most 1048576"},
      {"ClusterScheme", {"serve", "--dev", "--cluster", "tls://127.0.0.1:4222", "--node", "a"},
       "invalid argument \"tls://127.0.0.1:4222\" for \"--cluster\" flag: want nats://HOST:PORT"},
      {"ClusterNoPort", {"serve", "--dev", "--cluster", "nats://127.0.0.1", "--node", "a"},
       "invalid argument \"nats://127.0.0.1\" for \"--cluster\" flag: want nats://HOST:PORT"},
      {"ClusterPortZero", {"serve", "--dev", "--cluster", "nats://nats.example.com:0", "--node", "a"},
       "invalid argument \"nats://nats.example.com:0\" for \"--cluster\" flag: want nats://HOST:PORT"},
      {"ClusterWithoutNode", {"serve", "--dev", "--cluster", "nats://127.0.0.1:4222"},
       "--node is required with --cluster: this node's name, unique in the cluster"},
      {"NodeWithDot", {"serve", "--dev", "--cluster", "nats://127.0.0.1:4222", "--node", "a.b"},
       "invalid argument \"a.b\" for \"--node\" flag: want 1-64 of A-Z a-z 0-9 _ -"},
      {"NodeWithoutCluster", {"serve", "--dev", "--node", "a"}, "--node goes with --cluster"},
      {"ClaimTtlShort", {"serve", "--dev", "--claim-ttl", "2"},
       "invalid argument \"2\" for \"--claim-ttl\" flag: want a number of at least 3"},
      {"NotANumber", {"serve", "--dev", "--ping-interval", "many"},
       "invalid argument \"many\" for \"--ping-interval\" flag: parsing \"many\": invalid syntax"},
      {"PublicUrlScheme", {"serve", "--dev", "--public-url", "ftp://x.com"},
       "invalid argument \"ftp://x.com\" for \"--public-url\" flag: want http://HOST[:PORT] or "
       "https://HOST[:PORT]"},
      {"PublicUrlPath", {"serve", "--dev", "--public-url", "https://x.com/base"},
       "invalid argument \"https://x.com/base\" for \"--public-url\" flag: want a scheme, a host "
       "and an optional port, with no path (such as https://example.com)"},
      {"PublicUrlEmptyHost", {"serve", "--dev", "--public-url", "https://"},
       "invalid argument \"https://\" for \"--public-url\" flag: want a scheme, a host and an "
       "optional port, with no path (such as https://example.com)"},
      {"Arguments", {"serve", "--dev", "extra"}, "serve takes no arguments, got \"extra\""},
      {"UnknownFlag", {"serve", "--dev", "--nope"}, "unknown flag: --nope"},
  };
  // Every case shares RunCli, so the run function records nothing unless validation passed.
  for (const auto& c : cases) {
    const Outcome o = RunCli(c.args);
    EXPECT_FALSE(o.served) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    // stderr must begin with the error, then serve's usage line; only the start is compared, so
    // the rest of the usage may vary.
    const std::string head = "Error: " + c.error + "\nUsage:\n  burrowlink-relay serve [flags]";
    EXPECT_TRUE(o.err.starts_with(head)) << c.name << ": " << o.err;
  }
}

// The run function's error comes back from Execute unchanged.
TEST(RelayCliTest, RunErrorComesBack) {
  std::string err;
  cli::Streams streams{[](std::string_view) {}, [&](std::string_view t) { err += t; }};
  auto root = BuildRelayCommand(
      [](const ServeOptions&) -> MaybeError { return Error("listen: address in use"); }, streams);
  auto e = cli::Execute(*root, {"serve", "--dev"}, streams);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "listen: address in use");
}

TEST(RelayCliTest, RootHelpAndVersion) {
  Outcome o = RunCli({"--version"});
  // BURROW_VERSION is a string macro joined to the literals at compile time.
  EXPECT_EQ(o.out, "burrowlink-relay version " BURROW_VERSION "\n");
  // With no arguments, the root command prints its help to stdout.
  o = RunCli({});
  EXPECT_EQ(o.out,
            "Burrowlink relay \xE2\x80\x94 the server end of Burrowlink tunnels\n"
            "\n"
            "Usage:\n"
            "  burrowlink-relay [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  serve       Run the relay: the tunnel endpoint for agents and the public side for "
            "visitors\n"
            "  token       Manage the tokens in a token file or a cluster\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for burrowlink-relay\n"
            "  -v, --version   version for burrowlink-relay\n"
            "\n"
            "Use \"burrowlink-relay [command] --help\" for more information about a command.\n");
  // token with no subcommand prints its help, which lists the three subcommands.
  o = RunCli({"token"});
  EXPECT_NE(o.out.find("  add         Create a token and add it to the token file\n"
                       "  list        List the tokens in the token file\n"
                       "  revoke      Remove a token from the token file\n"),
            std::string::npos)
      << o.out;
}

// Compared exactly, so any change to flag order, column widths or wording fails. The type
// "strings" marks the flags that may be repeated.
TEST(RelayCliTest, TokenAddHelpShowsRepeatableFlags) {
  const Outcome o = RunCli({"token", "add", "--help"});
  EXPECT_EQ(o.out,
            "Create a token from 32 bytes of the system's secure random source and add its "
            "digest to\n"
            "the token file (created with mode 0600 when missing). The token is printed once, "
            "alone\n"
            "on the last line; the file keeps only its SHA-256 digest.\n"
            "\n"
            "Usage:\n"
            "  burrowlink-relay token add [flags]\n"
            "\n"
            "Flags:\n"
            "      --cluster string      The cluster's NATS server, nats://HOST:PORT, instead of a token "
            "file\n"
            "  -d, --domain strings      Custom domain the token may hold; repeat for more\n"
            "  -e, --expires string      Expiry, RFC 3339 such as 2030-01-31T00:00:00Z (default: "
            "never)\n"
            "  -h, --help                help for add\n"
            "  -p, --plan string         Plan name shown to the agent (required)\n"
            "  -s, --subdomain strings   Subdomain the token may hold; repeat for more (default: "
            "any)\n"
            "  -t, --tokens string       Token file\n"
            "  -u, --user string         User name shown to the agent (required)\n");
  EXPECT_EQ(o.err, "");
}

// Fragments ending in spaces check that each flag name is padded to the shared column.
TEST(RelayCliTest, ServeHelpListsEveryFlag) {
  const Outcome o = RunCli({"serve", "--help"});
  for (const char* line :
       {"  -l, --listen string            Address for agents and visitors, HOST:PORT (--dev: "
        "127.0.0.1:8080) (default \"0.0.0.0:8080\")\n",
        "      --admin string             Address of /healthz, /metrics and /inspect/, HOST:PORT "
        "(\"\" for none) (default \"127.0.0.1:9090\")\n",
        "      --dev                      Development mode", "      --ping-interval int        ",
        "      --shutdown-grace int       ", "      --trust-forwarded          ",
        "      --max-conns-per-ip int     ", "      --public-url string        ",
        "      --inspect-entries int      Exchanges kept per tunnel for the request inspector at "
        "/inspect/<subdomain>/ on --admin (0 turns it off) (default 200)\n",
        "      --inspect-body-kib int     KiB of each request and response body the inspector "
        "keeps (default 256)\n",
        "      --inspect-tunnel-mib int   ", "      --inspect-total-mib int    "}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
}

// Each completion list ends with the same ":4" line. --user, already given, is left out, but
// --subdomain is offered again because it repeats; --help stays.
TEST(RelayCliTest, Completion) {
  // Repeatable flags are offered again; others are not.
  Outcome o = RunCli({"__completeNoDesc", "token", "add", "--subdomain", "a", "--user", "u", "--"});
  EXPECT_EQ(o.out, "--cluster\n--domain\n--expires\n--help\n--plan\n--subdomain\n--tokens\n:4\n");
  // Two uses of the short form -s still leave --subdomain offered for the prefix --sub.
  o = RunCli({"__completeNoDesc", "token", "add", "-s", "a", "-s", "b", "--sub"});
  EXPECT_EQ(o.out, "--subdomain\n:4\n");
  // A repeatable flag's value is free text.
  o = RunCli({"__complete", "token", "add", "--subdomain", ""});
  EXPECT_EQ(o.out, ":4\n");
  // An empty word after token offers its subcommands.
  o = RunCli({"__completeNoDesc", "token", ""});
  EXPECT_EQ(o.out, "add\nlist\nrevoke\n:4\n");
}

// A host must be an IP address or localhost, and localhost is lower-cased. IPv6 needs brackets,
// which are stripped. The port must be plain digits from 0 to 65535, so no sign, nothing empty and
// nothing out of range.
TEST(HostPortTest, Table) {
  const struct {
    const char* text;
    std::optional<std::string> host;
    std::uint16_t port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::]:443", "::", 443},
      {"[::1]:65535", "::1", 65535},
      {"LOCALHOST:80", "localhost", 80},
      {"127.0.0.1", std::nullopt, 0},
      {"127.0.0.1:", std::nullopt, 0},
      {":8080", std::nullopt, 0},
      {"::1:8080", std::nullopt, 0},
      {"[::1]", std::nullopt, 0},
      {"[::1]8080", std::nullopt, 0},
      {"[nope]:80", std::nullopt, 0},
      {"host.example:80", std::nullopt, 0},
      {"1.2.3.4:65536", std::nullopt, 0},
      {"1.2.3.4:+80", std::nullopt, 0},
      {"1.2.3.4:080000", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto hp = ParseHostPort(c.text);
    ASSERT_EQ(hp.has_value(), c.host.has_value()) << c.text;
    // A refused text has no host or port to compare.
    if (!hp) continue;
    EXPECT_EQ(hp->host, *c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("::"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
}

}  // namespace
}  // namespace burrow::relay
