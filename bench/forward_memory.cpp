// Peak memory of one Forward of a 50 MiB answer (or a 50 MiB upload).
//
// A loopback server thread in this process generates the body from a small
// block, so the only large buffers are the forwarder's own. The figures are
// the process's resident-memory high-water mark (VmHWM) when idle, just
// before the exchange, and after it; the difference is what the exchange
// cost at its peak. Prints figures only; asserts nothing.
//
//   forward_memory length   50 MiB body with Content-Length
//   forward_memory chunked  50 MiB body in chunked coding (size unknown)
//   forward_memory upload   50 MiB request body, small answer
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "agent/forward.hpp"

namespace {

constexpr std::size_t kBody = 50u * 1024 * 1024;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Serves exactly one connection, one request.
void serveOnce(int listenFd, const std::string& mode) {
  const int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  std::string req;
  char buf[64 * 1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::string block(64 * 1024, 'x');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  if (mode == "upload") {
    // Drain the declared body, then answer briefly.
    std::size_t got = req.size() - (req.find("\r\n\r\n") + 4);
    while (got < kBody) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    sendAll(fd, reply.data(), reply.size());
  } else if (mode == "chunked") {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", block.size());
    for (std::size_t sent = 0; sent < kBody; sent += block.size()) {
      if (!sendAll(fd, size, std::strlen(size)) || !sendAll(fd, block.data(), block.size()) ||
          !sendAll(fd, "\r\n", 2))
        break;
    }
    sendAll(fd, "0\r\n\r\n", 5);
  } else {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    for (std::size_t sent = 0; sent < kBody; sent += block.size()) {
      if (!sendAll(fd, block.data(), block.size())) break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "length";
  if (mode != "length" && mode != "chunked" && mode != "upload") {
    std::fprintf(stderr, "usage: forward_memory [length|chunked|upload]\n");
    return 2;
  }

  const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 4) != 0) {
    std::perror("bind");
    return 1;
  }
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::thread server(serveOnce, listenFd, mode);

  boost::asio::io_context io;
  burrow::agent::LocalProxy proxy(io.get_executor(), port);
  burrow::agent::HTTPRequestPayload req;
  req.RequestID = "bench";
  req.Method = mode == "upload" ? "POST" : "GET";
  req.Path = "/big";
  req.Headers = {{"accept-encoding", "identity"}};

  const long idleKiB = statusKiB("VmHWM:");
  if (mode == "upload") {
    // The payload as the relay message hands it over: Base64 text, made
    // block by block so no raw copy inflates the figure before the exchange.
    const std::string block(48 * 1024, 'u');  // a multiple of 3 bytes
    std::string text;
    text.reserve((kBody + 2) / 3 * 4);
    std::size_t left = kBody;
    for (; left > block.size(); left -= block.size()) burrow::Base64EncodeAppend(text, block);
    burrow::Base64EncodeAppend(text, std::string_view(block).substr(0, left));
    req.Body = std::move(text);
  }
  const long beforeKiB = statusKiB("VmHWM:");

  const auto start = std::chrono::steady_clock::now();
  std::optional<burrow::agent::ForwardResult> result;
  boost::asio::co_spawn(io, proxy.Forward(std::move(req)),
                        [&](std::exception_ptr e, burrow::agent::ForwardResult r) {
                          if (!e) result = std::move(r);
                        });
  io.run_for(std::chrono::seconds(60));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  server.join();
  ::close(listenFd);
  if (!result || result->error) {
    std::fprintf(stderr, "forward failed: %s\n", result ? result->error->message.c_str() : "no result");
    return 1;
  }
  const long afterKiB = statusKiB("VmHWM:");
  const std::size_t text = result->body ? result->body->size() : 0;
  std::printf("mode=%s status=%lld body_base64=%zu bytes time=%.0f ms\n", mode.c_str(),
              static_cast<long long>(result->status), text, ms);
  std::printf(
      "peak RSS idle=%.1f MiB before=%.1f MiB after=%.1f MiB exchange_cost=%.1f MiB (raw body %.1f MiB)\n",
      idleKiB / 1024.0, beforeKiB / 1024.0, afterKiB / 1024.0, (afterKiB - beforeKiB) / 1024.0,
      kBody / 1048576.0);
  return 0;
}
