#include "platform/console.hpp"

#include <mutex>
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

std::mutex& lock() {
  static std::mutex m;
  return m;
}
Sink& outSink() {
  static Sink s;
  return s;
}
Sink& errSink() {
  static Sink s;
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

void emit(Sink& sink, int fd, std::string_view text) {
  std::lock_guard<std::mutex> g(lock());
#ifdef _WIN32
  prepareStreams();
#endif
  if (sink) {
    sink(text);
  } else {
    writeAll(fd, text);
  }
}

}  // namespace

void Out(std::string_view text) { emit(outSink(), 1, text); }
void Err(std::string_view text) { emit(errSink(), 2, text); }

void SetSinksForTesting(Sink out, Sink err) {
  std::lock_guard<std::mutex> g(lock());
  outSink() = std::move(out);
  errSink() = std::move(err);
}

}  // namespace burrow::console
