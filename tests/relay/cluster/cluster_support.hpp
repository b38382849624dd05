#pragma once
// A relay cluster on loopback for end-to-end tests: one nats-server with
// JetStream, relay nodes joined through it, and haproxy in TCP mode in
// front of the nodes' public ports, as an operator would run them. The
// agents are the real agent, the visitors curl, and each tunnel's origin
// answers with text naming the tunnel, so an answer from the wrong tunnel
// shows.
//
// Everything listens on loopback; every wait has a bound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {

inline const std::string kNatsServer = "/usr/sbin/nats-server";
inline const std::string kHaproxy = "/usr/sbin/haproxy";

// Whether nats-server and haproxy are installed (scripts/setup.sh puts them
// there); "" when both are, else what is missing.
std::string MissingClusterTools();
// BURROW_REQUIRE_CLUSTER=1 (CI, after setup.sh) makes missing tools a
// failure instead of a reason to skip.
bool ClusterToolsRequired();

// `nats-server -js` on a loopback port with its JetStream store in a
// folder; killed and started again on the same port and store.
class NatsServer {
 public:
  explicit NatsServer(std::string storeDir);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (the first time on a free port, later on the same
  // one) and waits until it takes connections; false when it did not.
  bool Start();
  // SIGKILL, then waits for the end.
  void Kill();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // What every run so far wrote.
  std::string output() const;

 private:
  std::string storeDir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string earlier_;
};

// haproxy in the foreground, TCP mode, one frontend balancing round robin
// over the backends with health checks every 300 ms.
class Haproxy {
 public:
  Haproxy(const std::string& folder, const std::vector<std::uint16_t>& backends);
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string agentUrl() const { return "ws://localhost:" + std::to_string(port_) + "/tunnel"; }
  std::string output() const;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// `burrowlink-relay token add --cluster URL --user U --plan free` with
// `extra`; the token and its id. Throws when the command fails.
NewToken AddClusterToken(const std::string& natsUrl, const std::string& user,
                         const std::vector<std::string>& extra = {});

// A relay node joined to the cluster: serve with base domain localhost,
// the token file, --cluster and --node, free loopback ports.
std::unique_ptr<RelayProcess> StartNode(const std::string& tokensFile, const std::string& natsUrl,
                                        const std::string& node,
                                        const std::vector<std::string>& extra = {});

// The admin /metrics text of a relay, "" when it did not answer.
std::string Metrics(const RelayProcess& relay);

// An origin for one tunnel: GET answers "<label> <path>", POST /echo
// answers the request's body.
std::unique_ptr<OriginDouble> LabelledOrigin(const std::string& label);
std::string LabelledAnswer(const std::string& label, const std::string& path);

// The port of the last "Public URL : http://NAME.localhost:PORT" the agent
// printed: the node that acknowledged its latest registration. 0 when none.
std::uint16_t AcknowledgingPort(const ChildProcess& agent);

// A curl result for a failure message: status, curl's exit and error, the
// start of the body.
std::string Shown(const CurlResult& got);

// Bytes from /dev/urandom.
std::string RandomBytes(std::size_t n);

}  // namespace burrow::test
