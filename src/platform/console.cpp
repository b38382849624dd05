#include "platform/console.hpp"

#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace burrow::console {
namespace {

// Texts gathered in one turn beyond this are written at once: the buffer
// stays small however much one turn prints.
constexpr std::size_t kMaxGathered = 64 * 1024;

struct State {
  std::mutex mu;
  Sink out;
  Sink err;
  std::optional<boost::asio::any_io_executor> gatherOn;  // while a Batching lives
  std::string gathered;
  bool flushPosted = false;
};

State& state() {
  static State s;
  return s;
}

// Straight to the file descriptor: C++ streams buffer fully on pipes and
// files, and a status line left in a buffer is a line the user never sees.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
#ifdef _WIN32
    int n = _write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return;  // nowhere to write to; console output is best effort
    text.remove_prefix(static_cast<size_t>(n));
  }
}

#ifdef _WIN32
// Done once, before the first byte goes out. The texts are UTF-8 (box
// drawing, em dashes, emoji): a console shows them as such only with the
// UTF-8 output code page. Pipes and files get the bytes as written, the same
// as on Linux, so the C runtime's text mode (a CR before every LF) is off.
void prepareStreams() {
  static const bool prepared = [] {
    SetConsoleOutputCP(CP_UTF8);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    return true;
  }();
  (void)prepared;
}
#endif

// The caller holds s.mu.
void write(const Sink& sink, int fd, std::string_view text) {
#ifdef _WIN32
  prepareStreams();
#endif
  if (sink) {
    sink(text);
  } else {
    writeAll(fd, text);
  }
}

void flushLocked(State& s) {
  if (s.gathered.empty()) return;
  write(s.out, 1, s.gathered);
  s.gathered.clear();
}

}  // namespace

void Out(std::string_view text) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.gatherOn) {
    write(s.out, 1, text);
    return;
  }
  s.gathered.append(text);
  if (s.gathered.size() >= kMaxGathered) {
    flushLocked(s);
  } else if (!s.flushPosted) {
    s.flushPosted = true;
    boost::asio::post(*s.gatherOn, [] {
      State& s = state();
      std::lock_guard<std::mutex> g(s.mu);
      s.flushPosted = false;
      flushLocked(s);
    });
  }
}

void Err(std::string_view text) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  flushLocked(s);
  write(s.err, 2, text);
}

void Flush() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  flushLocked(s);
}

Batching::Batching(boost::asio::any_io_executor executor) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.gatherOn = std::move(executor);
}

Batching::~Batching() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  flushLocked(s);
  s.gatherOn.reset();
  // A flush still posted finds nothing to write; a later Batching posts its own.
  s.flushPosted = false;
}

void SetSinksForTesting(Sink out, Sink err) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.out = std::move(out);
  s.err = std::move(err);
}

}  // namespace burrow::console
