#include "relay_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace burrow::test {

using namespace std::chrono_literals;

namespace {
bool hasArg(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    // The rfind at offset 0 is a prefix test, so both "--listen" followed by a separate value and
    // "--listen=addr" count as given.
    if (a == name || a.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}
}  // namespace

RelayProcess::RelayProcess(std::vector<std::string> serveArgs, const std::string& binary) {
  std::vector<std::string> args{"serve"};
  if (!hasArg(serveArgs, "--listen")) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  if (!hasArg(serveArgs, "--admin")) args.insert(args.end(), {"--admin", "127.0.0.1:0"});
  args.insert(args.end(), serveArgs.begin(), serveArgs.end());
  tls_ = hasArg(serveArgs, "--tls-cert");
  process_ = std::make_unique<ChildProcess>(binary, args);
  // Without the banner within 10 seconds, the constructor returns with ready_ false and every port
  // still 0.
  if (!process_->WaitForOutput("  Tokens    : ", 10s)) return;
  // The dev token line follows the tokens line in the same write.
  const std::string out = process_->Stdout();
  // The text after `label` up to the first of `stops`.
  auto after = [&](std::string_view label, std::string_view stops) -> std::string {
    auto at = out.find(label);
    if (at == std::string::npos) return {};
    at += label.size();
    // With no stop byte after the label, npos minus at runs past the end and substr takes the rest
    // of the output.
    return out.substr(at, out.find_first_of(stops, at) - at);
  };
  auto portAfter = [&](std::string_view label) -> std::uint16_t {
    std::string address = after(label, " /\n");
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
  };
  port_ = portAfter("Listening : ");
  adminPort_ = portAfter("Admin     : http://");
  devToken_ = after("Dev token : ", " \n");
  // Only the main port decides readiness; the admin port and token may still be 0 or empty.
  ready_ = port_ != 0;
}

std::string RelayProcess::agentUrl() const {
  return std::string(tls_ ? "wss" : "ws") + "://localhost:" + std::to_string(port_) + "/tunnel";
}

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string response;
  {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a failed
      // send stops writing, but whatever the server already answered is still read.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      // The deadline is shared by every read, so limit bounds the whole read phase, not each recv.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error ends reading, and recv returning 0 means the server closed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      response.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

}  // namespace burrow::test
