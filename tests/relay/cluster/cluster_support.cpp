/*
 * Helpers for the cluster tests: they check that the tools are installed, run nats-server and
 * haproxy as child processes, start relay nodes joined through NATS, and read back results such as
 * metrics, agent output and curl outcomes. NatsServer keeps its port and store across Kill and
 * Start, and it saves each run's stderr so that output() covers every run. Haproxy writes its
 * config into the given folder and counts as ready only once its frontend accepts a connection.
 */
#include "cluster_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace burrow::test {

using namespace std::chrono_literals;

std::string MissingClusterTools() {
  std::string missing;
  for (const std::string& tool : {kNatsServer, kHaproxy}) {
    // Each path that is not executable is added to the list, separated by ", ", so the result is
    // empty only when both tools are present.
    if (::access(tool.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

bool ClusterToolsRequired() {
  const char* value = std::getenv("BURROW_REQUIRE_CLUSTER");
  // Only the exact value "1" counts; an unset variable or any other value means the tests skip
  // instead.
  return value && std::string_view(value) == "1";
}

// ---------------------------------------------------------------------------
// NatsServer

NatsServer::NatsServer(std::string storeDir) : storeDir_(std::move(storeDir)) {}

// Killing in the destructor stops the server from outliving the fixture.
NatsServer::~NatsServer() { Kill(); }

bool NatsServer::Start() {
  // A free port can be taken between the check and the bind: the first
  // start tries a few; a restart must keep its port.
  const int tries = port_ == 0 ? 5 : 1;
  for (int i = 0; i < tries; ++i) {
    // A new port is picked on the first start and on every retry. A restart keeps its old port on
    // the first try, so the url() the nodes were given still points at the server.
    if (port_ == 0 || i > 0) port_ = static_cast<std::uint16_t>(OriginDouble::UnusedPort());
    process_ = std::make_unique<ChildProcess>(
        kNatsServer, std::vector<std::string>{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                              storeDir_});
    // It logs to standard error; "Server is ready" comes once the client
    // listener and JetStream are up.
    const bool up = WaitUntil(
        [&] {
          // A fatal log line also ends the wait, so a failed start does not take the full 10 s.
          return process_->Stderr().find("Server is ready") != std::string::npos ||
                 process_->Stderr().find("[FTL]") != std::string::npos;
        },
        10s);
    // A finished wait may have been caused by "[FTL]". The server needs "Server is ready" and then
    // a successful loopback connect before it counts as up.
    if (up && process_->Stderr().find("Server is ready") != std::string::npos) {
      const int fd = ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    // Kill saves this try's stderr and clears process_ before the next try.
    Kill();
  }
  return false;
}

void NatsServer::Kill() {
  // Kill does nothing when no server runs, so Kill followed by the destructor does no double work.
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(10s);
  earlier_ += process_->Stderr();
  process_.reset();
}

std::string NatsServer::output() const { return earlier_ + (process_ ? process_->Stderr() : ""); }

// ---------------------------------------------------------------------------
// Haproxy

Haproxy::Haproxy(const std::string& folder, const std::vector<std::uint16_t>& backends) {
  // The constructor makes up to five tries, each on a fresh port, and stops as soon as one becomes
  // ready.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = static_cast<std::uint16_t>(OriginDouble::UnusedPort());
    std::ostringstream cfg;
    cfg << "global\n"
        << "  pidfile " << folder << "/haproxy.pid\n"
        << "  maxconn 2000\n"
        << "defaults\n"
        << "  mode tcp\n"
        << "  timeout connect 2s\n"
        << "  timeout client 120s\n"
        << "  timeout server 120s\n"
        << "  timeout tunnel 1h\n"
        << "frontend public\n"
        << "  bind 127.0.0.1:" << port_ << "\n"
        << "  default_backend nodes\n"
        << "backend nodes\n"
        << "  balance roundrobin\n";
    for (std::size_t i = 0; i < backends.size(); ++i) {
      // "fall 1" marks a backend down after one failed check; "rise 2" brings it back after two
      // passing checks.
      cfg << "  server node" << i + 1 << " 127.0.0.1:" << backends[i] << " check inter 300ms fall 1 rise 2\n";
    }
    const std::string file = folder + "/haproxy.cfg";
    WriteFile(file, cfg.str());
    process_ = std::make_unique<ChildProcess>(kHaproxy, std::vector<std::string>{"-f", file, "-db"});
    // The config counts as working once the frontend port accepts a TCP connection.
    ready_ = WaitUntil(
        [&] {
          const int fd = ConnectLoopback(port_);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        5s);
  }
}

std::string Haproxy::output() const { return process_ ? process_->Stdout() + process_->Stderr() : ""; }

// ---------------------------------------------------------------------------

NewToken AddClusterToken(const std::string& natsUrl, const std::string& user,
                         const std::vector<std::string>& extra) {
  return AddTokenTo({"--cluster", natsUrl}, user, extra);
}

std::unique_ptr<RelayProcess> StartNode(const std::string& tokensFile, const std::string& natsUrl,
                                        const std::string& node, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--cluster", natsUrl, "--node", node};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartRelay(tokensFile, args);
}

std::string Metrics(const RelayProcess& relay) {
  const CurlResult got = Curl({"http://127.0.0.1:" + std::to_string(relay.adminPort()) + "/metrics"}, 10s);
  return got.status == 200 ? got.body : "";
}

std::string LabelledAnswer(const std::string& label, const std::string& path) { return label + " " + path; }

std::unique_ptr<OriginDouble> LabelledOrigin(const std::string& label) {
  return std::make_unique<OriginDouble>([label](const ReceivedRequest& request) {
    const auto first = request.head.find(' ');
    // A head such as "GET /who?via=1 HTTP/1.1" gives the target "/who?via=1", the text between the
    // first and second spaces.
    const std::string target = request.head.substr(first + 1, request.head.find(' ', first + 1) - first - 1);
    const std::string method = request.head.substr(0, first);
    // Only POST /echo echoes the body. Every other request, including a POST elsewhere, gets
    // "<label> <target>".
    const std::string body = method == "POST" && target == "/echo" ? request.body : LabelledAnswer(label, target);
    Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  });
}

std::uint16_t AcknowledgingPort(const ChildProcess& agent) {
  const std::string out = agent.Stdout();
  constexpr std::string_view kLine = "   Public URL : ";
  // Searching from the end makes the latest registration win after the agent reconnects.
  const auto at = out.rfind(kLine);
  if (at == std::string::npos) return 0;
  const auto end = out.find('\n', at);
  const std::string url = out.substr(at + kLine.size(), end - at - kLine.size());
  const auto colon = url.rfind(':');
  if (colon == std::string::npos || colon < url.find("://") + 3) return 0;
  return static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

std::string Shown(const CurlResult& got) {
  return "status " + std::to_string(got.status) + ", curl exit " + std::to_string(got.exit) + " " + got.err +
         ", body: " + got.body.substr(0, 200);
}

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  // A short read throws an exception rather than returning bytes that are partly zero.
  if (static_cast<std::size_t>(in.gcount()) != n) throw std::runtime_error("short read from /dev/urandom");
  return bytes;
}

}  // namespace burrow::test
