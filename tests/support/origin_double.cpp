/*
 * Runs the loopback HTTP test origin. The constructor binds a listener and starts an accept
 * thread, and that thread gives each accepted socket its own worker thread running serve. Each
 * worker loops: it reads a request head, reads the body by chunked or Content-Length framing, and
 * records the request under mu_. It then asks the handler for a Reply and writes the reply's
 * delay, raw bytes, generated fill and trickled pieces in that order. Every wait checks stopping_
 * in short slices, and the destructor relies on that to stop and join all threads.
 */
#include "origin_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/ascii.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;

// Value of a header in a lower-cased head, or "" ("content-length:" form).
std::string headerValue(const std::string& lowerHead, const std::string& name) {
  // The leading CRLF means only a whole header name at the start of a line matches, so
  // "content-length" cannot match inside "x-content-length". The request line never matches,
  // because it is not preceded by CRLF.
  const std::string key = "\r\n" + name + ":";
  const auto at = lowerHead.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  // The head always ends with the blank line, so a CRLF is always found after the value.
  const auto end = lowerHead.find("\r\n", start);
  std::string v = lowerHead.substr(start, end - start);
  // Trims spaces and tabs. On an all-blank value the first erase clears the string, and the second
  // then computes npos + 1, which wraps to 0 and leaves the string empty.
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

// Reads into buf until it holds at least `want` bytes; false on EOF, error
// or stop. Waits in short slices so a stop is seen quickly.
bool fill(int fd, std::string& buf, std::size_t want, const std::atomic<bool>& stopping) {
  char tmp[64 * 1024];
  while (buf.size() < want) {
    if (stopping.load()) return false;
    pollfd p{fd, POLLIN, 0};
    // A 100 ms poll bounds how long a stop takes to be noticed; a timeout just loops back to the
    // stop check.
    const int r = ::poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed. Either that or an error makes the caller give up on the
    // connection.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// Asks fill for one byte more than buf holds, so each pass does at least one recv, and then
// searches again from `from`. Because buf keeps every byte read, `from` lets the chunk parser skip
// framing it has already walked.
bool fillUntil(int fd, std::string& buf, const std::string& marker, std::size_t from,
               const std::atomic<bool>& stopping) {
  while (buf.find(marker, from) == std::string::npos) {
    if (!fill(fd, buf, buf.size() + 1, stopping)) return false;
  }
  return true;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error result instead of
// SIGPIPE, and any result of zero or below returns false.
bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sleeps in 10 ms steps so a stop cuts a reply delay or trickle gap short.
void sleepUnlessStopping(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

}  // namespace

OriginDouble::OriginDouble(Handler handler) : OriginDouble(std::move(handler), Options{}) {}

OriginDouble::OriginDouble(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  // Close-on-exec, here and on every accepted connection: a child process
  // another thread starts meanwhile must not hold a connection open after
  // the double closes or aborts it.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("origin double: socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; the real port is read back with getsockname below.
  addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("origin double: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after listenFd_ and port_ are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

OriginDouble::~OriginDouble() {
  stopping_ = true;
  // The acceptor is joined before workers_ is walked, so the vector no longer grows during the
  // loop below.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown, not close, wakes a worker blocked in poll or recv while the worker still owns the
    // fd and closes it itself.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::vector<ReceivedRequest> OriginDouble::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so a caller can read it while workers keep appending.
  return requests_;
}

// Binds with port 0, reads back the port the kernel chose, and closes the socket, so the port is
// returned with no listener on it.
int OriginDouble::UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void OriginDouble::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // A 50 ms poll lets the loop notice stopping_ quickly; a timeout or error just retries.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted in accept order, so requests on the first connection carry 0, the next 1, and so on.
    const int index = connections_++;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    // Registering the fd and creating the worker under one lock means the destructor's shutdown
    // pass sees every connection that has a worker.
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void OriginDouble::serve(int fd, int index) {
  std::string buf;
  bool abort = false;
  while (!stopping_.load()) {
    // Head.
    if (!fillUntil(fd, buf, "\r\n\r\n", 0, stopping_)) break;
    const std::size_t headEnd = buf.find("\r\n\r\n") + 4;
    ReceivedRequest req;
    req.connection = index;
    req.head = buf.substr(0, headEnd);
    buf.erase(0, headEnd);
    const std::string lowerHead = LowerAscii(req.head);

    // Only the exact lowercased value "100-continue" counts.
    const bool expects = headerValue(lowerHead, "expect") == "100-continue";
    // The refused request is recorded with its head only. Its body is never read, and the break
    // ends the connection with a shutdown.
    if (expects && !options_.refuseExpectWith.empty()) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      sendAll(fd, options_.refuseExpectWith.data(), options_.refuseExpectWith.size());
      break;
    }
    if (options_.sendContinue && expects) {
      const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(fd, cont.data(), cont.size())) break;
    }

    // Body, as framed.
    bool ok = true;
    if (headerValue(lowerHead, "transfer-encoding") == "chunked") {
      // pos walks the framing without erasing, so req.body keeps every framing byte. For example,
      // "3\r\nabc\r\n0\r\n\r\n" ends with pos at 13, and all 13 bytes are copied.
      std::size_t pos = 0;
      for (;;) {
        if (!fillUntil(fd, buf, "\r\n", pos, stopping_)) {
          ok = false;
          break;
        }
        const std::size_t lineEnd = buf.find("\r\n", pos);
        // Base 16 parsing stops at the first non-hex character, so a chunk extension after the
        // size is ignored.
        const std::size_t size = std::strtoul(buf.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
        pos = lineEnd + 2;
        if (size == 0) {
          // Trailer lines, then the blank line.
          for (;;) {
            if (!fillUntil(fd, buf, "\r\n", pos, stopping_)) {
              ok = false;
              break;
            }
            const std::size_t e = buf.find("\r\n", pos);
            const bool blank = e == pos;
            pos = e + 2;
            if (blank) break;
          }
          break;
        }
        // Waits for the chunk data plus its CRLF; the CRLF is skipped, not checked.
        if (!fill(fd, buf, pos + size + 2, stopping_)) {
          ok = false;
          break;
        }
        pos += size + 2;
      }
      if (!ok) break;
      req.body = buf.substr(0, pos);
      buf.erase(0, pos);
    } else if (const std::string cl = headerValue(lowerHead, "content-length"); !cl.empty()) {
      // A non-numeric value parses as 0, which reads no body.
      const std::size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      if (!fill(fd, buf, n, stopping_)) break;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }

    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so requests() shows a request even while its reply is
      // still being delayed.
      requests_.push_back(req);
    }
    // The handler runs on this connection's worker thread, so with several connections it can run
    // on several threads at once.
    const Reply reply = handler_(req);
    sleepUnlessStopping(reply.delay, stopping_);
    if (stopping_.load()) break;
    if (!sendAll(fd, reply.bytes.data(), reply.bytes.size())) break;
    // Generated bytes go out in 64 KiB blocks, each byte taken from FillByte at its absolute
    // offset. A 100000-byte fill sends 65536 bytes, then 34464 bytes starting at FillByte(65536).
    if (reply.fillBytes > 0) {
      std::string block(64 * 1024, '\0');
      for (std::uint64_t sent = 0; ok && sent < reply.fillBytes && !stopping_.load();) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), reply.fillBytes - sent));
        for (std::size_t i = 0; i < n; ++i) block[i] = FillByte(sent + i);
        ok = sendAll(fd, block.data(), n);
        sent += n;
      }
      if (!ok) break;
    }
    // Sends trickleChunk bytes at a time and sleeps trickleGap after every piece, the last
    // included. For example, 5 bytes with a chunk of 2 go as 2, 2 and 1.
    for (std::size_t i = 0; ok && i < reply.trickle.size() && !stopping_.load(); i += reply.trickleChunk) {
      const std::size_t n = std::min(reply.trickleChunk, reply.trickle.size() - i);
      ok = sendAll(fd, reply.trickle.data() + i, n);
      sleepUnlessStopping(reply.trickleGap, stopping_);
    }
    if (reply.reset) {
      abort = true;
      break;
    }
    if (!ok || reply.close) break;
  }
  if (abort) {
    // Linger on with a zero timeout makes the close below send RST and discard unsent data; the
    // other path sends FIN through shutdown.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  // Removing the fd from openFds_ and closing it under one lock means the destructor never shuts
  // down a descriptor number that has already been closed and reused.
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace burrow::test
