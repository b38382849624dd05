#pragma once
// The real burrowlink-relay as a child process, for end-to-end tests: it
// listens on free loopback ports (port 0) and the test reads the ports, and
// the development token when there is one, from the banner it prints.
//
//   RelayProcess relay({"--dev"});
//   ChildProcess agent(kAgent, {"share", "-p", port, "-s", "demo", "-t",
//                               relay.devToken(), "-r", relay.agentUrl()});
//   auto page = HttpGet(relay.port(), "demo.localhost", "/");
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace burrow::test {

class RelayProcess {
 public:
  // serveArgs follow "serve"; --listen and --admin default to
  // 127.0.0.1:0 unless given. Waits for the banner (the listeners are
  // bound once it is printed); a relay that fails to start fails the
  // constructor's ready() instead.
  explicit RelayProcess(std::vector<std::string> serveArgs, const std::string& binary = RELAY_BINARY);

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t adminPort() const { return adminPort_; }
  const std::string& devToken() const { return devToken_; }
  // "ws://localhost:<port>/tunnel" (or wss:// with TLS).
  std::string agentUrl() const;
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t adminPort_ = 0;
  std::string devToken_;
};

// A TCP connection to 127.0.0.1:port, blocking; -1 when refused.
int ConnectLoopback(std::uint16_t port);

// One HTTP/1.1 exchange over a fresh loopback TCP connection: writes
// `request` as given (nothing added), reads until the server closes or
// `limit` passes, returns every byte read. For requests a well-behaved
// client would never send.
std::string RawExchange(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace burrow::test
