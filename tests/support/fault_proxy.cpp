/*
 * Runs a loopback TCP middlebox on a thread of its own. The constructor binds a listening socket
 * on an ephemeral loopback port and starts run(). Its poll loop accepts visitors, opens a
 * non-blocking connection to the target for each, and copies bytes between the two sockets of each
 * Pair through held buffers, one per direction. Test threads change behaviour only through
 * submit(), which queues a Command under the mutex, writes a byte to the wake pipe and waits until
 * the loop has applied it. The pairs list is touched only by the loop thread, while accepted and
 * openPairs are atomics read by connections() and open(). The destructor submits stop and joins
 * before closing the listener and the pipe.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace burrow::test {

namespace {

using Clock = std::chrono::steady_clock;

// More than any test opens; a connection past it is refused.
constexpr std::size_t kMaxPairs = 256;

// In pass mode bytes are copied freely; stall touches neither side; drop reads and discards; slow
// meters each direction by rate.
enum class Mode { pass, stall, drop, slow };

struct Command {
  // rate is read only for slow.
  enum class Kind { cutReset, cutFin, stall, drop, slow, resume, stop } kind;
  std::size_t rate = 0;
};

// Linger on with zero seconds makes close() discard unsent data and send RST instead of FIN.
void resetAndClose(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// FIN first, so the peer reads an orderly end even if a byte that arrives
// while closing turns the close into a reset.
void finAndClose(int fd) {
  // Drains at most 64 reads of 4096 bytes without blocking, so a peer that keeps sending cannot
  // hold up the loop.
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// EINTR is treated like EAGAIN: the call is simply tried again on a later turn.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One accepted connection (side 0) and its connection to the target (side 1).
struct Pair {
  // fd[0] faces the visitor and fd[1] the target; each is -1 once closed.
  int fd[2] = {-1, -1};
  // Stays true until the non-blocking connect to the target completes; until then neither side is
  // read or written.
  bool connecting = true;
  std::string held[2];      // read from side i, not yet written to the other
  bool ended[2] = {};       // side i sent its FIN
  bool finPassed[2] = {};   // we sent a FIN to side i
  Mode mode = Mode::pass;
  std::size_t rate = 0;     // slow: bytes a second, each direction
  // Grows in refill() and shrinks by each byte sent; the index is the side the bytes came from.
  double allowance[2] = {};  // slow: bytes direction i may still write
  Clock::time_point refilled{};
  bool done = false;

  // Closes both sockets and marks the pair done; run() erases done pairs at the end of its turn.
  void finish(bool reset) {
    for (int& s : fd) {
      if (reset) {
        resetAndClose(s);
      } else {
        finAndClose(s);
      }
      s = -1;
    }
    done = true;
  }

  // In drop mode reading goes on whatever held holds, since nothing is kept. Otherwise it pauses
  // at kBuffer, so the sender backs up in the kernel.
  bool reading(int side) const {
    if (connecting || ended[side] || mode == Mode::stall) return false;
    return mode == Mode::drop || held[side].size() < FaultProxy::kBuffer;
  }
  // Writes to side what came from the other side; slow mode needs at least one whole byte of
  // allowance.
  bool writing(int side) const {
    if (connecting || mode == Mode::stall || mode == Mode::drop) return false;
    const int from = 1 - side;
    if (held[from].empty()) return false;
    return mode != Mode::slow || allowance[from] >= 1;
  }
};

}  // namespace

struct FaultProxy::Impl {
  std::uint16_t target = 0;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  // accepted counts every connection taken from the listener, refused ones included; both counters
  // are read from test threads, hence atomic.
  std::atomic<int> accepted{0};
  std::atomic<int> openPairs{0};
  std::list<Pair> pairs;  // the loop's thread only

  // m guards commands, submitted, applied and stopped.
  std::mutex m;
  std::condition_variable cv;
  std::deque<Command> commands;
  std::uint64_t submitted = 0;
  std::uint64_t applied = 0;
  bool stopped = false;

  // Waits until applied reaches this command's sequence number; after stop nothing is queued and
  // the call returns at once.
  void submit(Command command) {
    std::unique_lock g(m);
    if (stopped) return;
    commands.push_back(command);
    const std::uint64_t mine = ++submitted;
    // The pipe is non-blocking and the result is ignored: if the pipe is full, wake bytes are
    // already pending and the loop wakes anyway.
    const char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    // The loop answers within one turn; the bound only guards a test from
    // a loop that has died.
    cv.wait_for(g, std::chrono::seconds(10), [&] { return applied >= mine; });
  }

  // Acts on every pair not yet done; pairs accepted later start in pass mode.
  void apply(const Command& c) {
    for (Pair& p : pairs) {
      if (p.done) continue;
      switch (c.kind) {
        case Command::Kind::cutReset: p.finish(true); break;
        case Command::Kind::cutFin: p.finish(false); break;
        case Command::Kind::stall: p.mode = Mode::stall; break;
        case Command::Kind::drop:
          p.mode = Mode::drop;
          // Bytes already read but not yet sent are thrown away too.
          p.held[0].clear();
          p.held[1].clear();
          break;
        case Command::Kind::slow:
          p.mode = Mode::slow;
          // A rate of 0 becomes 1, which keeps the timeout division in run() finite.
          p.rate = std::max<std::size_t>(c.rate, 1);
          // Allowance starts at zero, so the first byte waits for a refill.
          p.allowance[0] = p.allowance[1] = 0;
          p.refilled = Clock::now();
          break;
        case Command::Kind::resume: p.mode = Mode::pass; break;
        case Command::Kind::stop: p.finish(true); break;
      }
    }
  }

  // Applies queued commands; false once told to stop.
  bool takeCommands() {
    // Empties the wake pipe before locking; the non-blocking read ends once the pipe is empty.
    char sink[64];
    while (::read(wake[0], sink, sizeof sink) > 0) {
    }
    std::lock_guard g(m);
    bool keepOn = true;
    while (!commands.empty()) {
      apply(commands.front());
      if (commands.front().kind == Command::Kind::stop) keepOn = false;
      commands.pop_front();
      // applied counts commands in queue order, matching submit's sequence numbers.
      ++applied;
    }
    // Once stopped is set, later submits return without waiting for a loop that has exited.
    if (!keepOn) stopped = true;
    cv.notify_all();
    return keepOn;
  }

  void acceptAll() {
    for (;;) {
      // Loops until accept4 fails, as it does with EAGAIN once the backlog is empty.
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted;
      // Past kMaxPairs the visitor is reset, but it is still counted by accepted.
      if (pairs.size() >= kMaxPairs) {
        resetAndClose(fd);
        continue;
      }
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(target);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int rc = up < 0 ? -1 : ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (up < 0 || (rc != 0 && errno != EINPROGRESS)) {
        // Nothing listens there: the visitor sees a reset, as from the target itself.
        resetAndClose(fd);
        if (up >= 0) ::close(up);
        continue;
      }
      Pair& p = pairs.emplace_back();
      p.fd[0] = fd;
      p.fd[1] = up;
      // rc is 0 when loopback connects at once; otherwise it is EINPROGRESS and serve() completes
      // the connect.
      p.connecting = rc != 0;
      ++openPairs;
    }
  }

  // At 1000 bytes a second the cap is 100 bytes, so after 0.05 s idle each allowance is 50 and
  // after a second it is 100. At 5 bytes a second the cap is max(0.5, 1) = 1.
  void refill(Pair& p, Clock::time_point now) {
    if (p.mode != Mode::slow) return;
    const double seconds = std::chrono::duration<double>(now - p.refilled).count();
    p.refilled = now;
    // At most a tenth of a second's worth builds up while a side is idle.
    const double cap = std::max(static_cast<double>(p.rate) / 10, 1.0);
    for (double& a : p.allowance) a = std::min(cap, a + seconds * static_cast<double>(p.rate));
  }

  // One side of a pair was ready: read, write and pass on ends as its mode says.
  void serve(Pair& p, int side, short revents) {
    if (p.done || revents == 0) return;
    const int other = 1 - side;
    if (p.connecting) {
      // Only the target side's writability shows that the connect finished, and SO_ERROR then
      // holds its result.
      if (side != 1) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        // A failed connect resets both sides, so the visitor sees a reset.
        p.finish(true);
        return;
      }
      p.connecting = false;
      return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && p.reading(side)) {
      char buffer[16 * 1024];
      // room keeps held at or under kBuffer; drop mode uses the whole buffer since nothing is
      // kept.
      const std::size_t room =
          p.mode == Mode::drop ? sizeof buffer : std::min(sizeof buffer, kBuffer - p.held[side].size());
      const ssize_t n = ::recv(p.fd[side], buffer, room, 0);
      if (n > 0) {
        if (p.mode != Mode::drop) p.held[side].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // A read of 0 is the side's FIN, which passEnds() forwards once held is empty.
        p.ended[side] = true;
        if (p.mode == Mode::drop) {
          // The far end's close is all that gets through.
          p.finish(false);
          return;
        }
      } else if (!wouldBlock()) {
        // Any other error resets both sides.
        p.finish(true);
        return;
      }
    }
    if ((revents & (POLLOUT | POLLHUP | POLLERR)) && p.writing(side)) {
      std::string& out = p.held[other];
      std::size_t n = out.size();
      // Only whole bytes go out: an allowance of 37.6 sends at most 37 bytes.
      if (p.mode == Mode::slow) n = std::min(n, static_cast<std::size_t>(p.allowance[other]));
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than SIGPIPE.
      const ssize_t sent = ::send(p.fd[side], out.data(), n, MSG_NOSIGNAL);
      if (sent > 0) {
        out.erase(0, static_cast<std::size_t>(sent));
        if (p.mode == Mode::slow) p.allowance[other] -= static_cast<double>(sent);
      } else if (sent < 0 && !wouldBlock()) {
        p.finish(true);
        return;
      }
    }
  }

  // Passes a side's FIN on once everything it sent is through.
  void passEnds(Pair& p) {
    // Skipped in stall and drop: a stalled pair holds its FIN back, and drop ends the pair in
    // serve().
    if (p.done || p.connecting || p.mode == Mode::stall || p.mode == Mode::drop) return;
    for (int side = 0; side < 2; ++side) {
      const int other = 1 - side;
      if (p.ended[side] && p.held[side].empty() && !p.finPassed[other]) {
        ::shutdown(p.fd[other], SHUT_WR);
        p.finPassed[other] = true;
      }
    }
    // Once both directions have passed their FIN, the pair closes with FIN.
    if (p.finPassed[0] && p.finPassed[1]) p.finish(false);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Pair*, int>> owners;
    for (;;) {
      const auto now = Clock::now();
      fds.clear();
      owners.clear();
      // Slots 0 and 1 are the listener and the wake pipe; pair sockets follow, with owners[i - 2]
      // naming the pair and side of fds[i].
      fds.push_back({listenFd, POLLIN, 0});
      fds.push_back({wake[0], POLLIN, 0});
      // 100 ms bounds a turn, so refills and commands are seen even when no socket is ready.
      int timeout = 100;
      for (Pair& p : pairs) {
        refill(p, now);
        for (int side = 0; side < 2; ++side) {
          short events = 0;
          if (p.connecting && side == 1) events = POLLOUT;
          if (p.reading(side)) events |= POLLIN;
          if (p.writing(side)) events |= POLLOUT;
          // A socket polled for nothing is left out, so its hang-up is not
          // reported again and again while the pair is held.
          if (events == 0) continue;
          fds.push_back({p.fd[side], events, 0});
          owners.emplace_back(&p, side);
        }
        if (p.mode == Mode::slow) {
          for (int from = 0; from < 2; ++from) {
            if (p.held[from].empty() || p.allowance[from] >= 1) continue;
            // This is the time until the allowance reaches one byte. At 100 bytes a second with
            // 0.25 held, 0.75 × 1000 / 100 = 7.5, rounded up to 8 ms.
            const double ms = std::ceil((1 - p.allowance[from]) * 1000 / static_cast<double>(p.rate));
            timeout = std::min(timeout, std::max(1, static_cast<int>(ms)));
          }
        }
      }
      // A poll error other than EINTR ends the loop.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      // Pairs are erased only after serving, and std::list keeps element addresses across
      // emplace_back, so the Pair pointers in owners stay valid for this pass.
      for (std::size_t i = 2; i < fds.size(); ++i) serve(*owners[i - 2].first, owners[i - 2].second, fds[i].revents);
      for (Pair& p : pairs) passEnds(p);
      // New connections and commands are handled after serving, so they take part from the next
      // poll.
      if (fds[0].revents & POLLIN) acceptAll();
      const bool keepOn = (fds[1].revents & POLLIN) ? takeCommands() : true;
      for (auto it = pairs.begin(); it != pairs.end();) {
        if (it->done) {
          it = pairs.erase(it);
          --openPairs;
        } else {
          ++it;
        }
      }
      if (!keepOn) break;
    }
    // Whatever is left is reset on exit, and stopped is set so a submit racing the exit returns.
    for (Pair& p : pairs) p.finish(true);
    pairs.clear();
    openPairs = 0;
    std::lock_guard g(m);
    stopped = true;
    cv.notify_all();
  }
};

// The non-blocking pipe keeps submit's write from blocking and ends takeCommands' drain. The port
// is left zero so bind picks an ephemeral one, which getsockname reads back.
FaultProxy::FaultProxy(std::uint16_t target) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.target = target;
  if (::pipe2(impl.wake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl.listenFd < 0 || ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 64) != 0 ||
      ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot listen on loopback");
  }
  impl.port = ntohs(addr.sin_port);
  // The thread holds a reference to the Impl, which sits on the heap behind impl_ and outlives the
  // thread because the destructor joins first.
  thread_ = std::thread([&impl] { impl.run(); });
}

// Stop, join, then close, so the loop never polls a closed descriptor.
FaultProxy::~FaultProxy() {
  impl_->submit({Command::Kind::stop});
  thread_.join();
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t FaultProxy::port() const { return impl_->port; }
void FaultProxy::Cut(CutWith how) {
  impl_->submit({how == CutWith::reset ? Command::Kind::cutReset : Command::Kind::cutFin});
}
void FaultProxy::Stall() { impl_->submit({Command::Kind::stall}); }
void FaultProxy::Drop() { impl_->submit({Command::Kind::drop}); }
// A rate of 0 is raised to 1 by apply().
void FaultProxy::Slow(std::size_t bytesPerSecond) { impl_->submit({Command::Kind::slow, bytesPerSecond}); }
void FaultProxy::Resume() { impl_->submit({Command::Kind::resume}); }
// Refused connections count here too, while open() counts pairs not yet erased.
int FaultProxy::connections() const { return impl_->accepted.load(); }
int FaultProxy::open() const { return impl_->openPairs.load(); }

}  // namespace burrow::test
