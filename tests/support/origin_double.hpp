#pragma once
// A stand-in for the user's local web server: a loopback HTTP listener on
// its own threads that records the exact bytes of every request it receives
// and answers with scripted raw responses, optionally late or trickled.
// It knows just enough HTTP to find where a request ends (Content-Length or
// chunked framing) and to answer "Expect: 100-continue".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace burrow::test {

struct ReceivedRequest {
  std::string head;    // request line and header lines through the blank line
  std::string body;    // body bytes as they came, chunked framing included
  int connection = 0;  // which accepted connection (0, 1, ...) carried it
};

struct Reply {
  std::chrono::milliseconds delay{0};  // before anything is written
  std::string bytes;                   // raw response bytes written at once
  std::uint64_t fillBytes = 0;         // then this many generated body bytes
  std::string trickle;                 // then these, one piece at a time
  std::size_t trickleChunk = 1;
  std::chrono::milliseconds trickleGap{0};
  bool close = false;  // close the connection after this reply
  // Abort the connection after this reply (SO_LINGER 0): the peer reads a
  // reset, not an end of stream.
  bool reset = false;
};

class OriginDouble {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  struct Options {
    bool sendContinue = true;  // answer "Expect: 100-continue" with a 100
    // When set, "Expect: 100-continue" is answered with these bytes at once,
    // as a final answer, and the body is not read.
    std::string refuseExpectWith;
    // The loopback port to listen on; 0 picks a free one.
    int port = 0;
  };

  explicit OriginDouble(Handler handler);
  OriginDouble(Handler handler, Options options);
  ~OriginDouble();
  OriginDouble(const OriginDouble&) = delete;
  OriginDouble& operator=(const OriginDouble&) = delete;

  int port() const { return port_; }
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }

  // The byte generated at offset i of a fill (a repeating pattern, so a cut
  // body can be checked without holding the original).
  static char FillByte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

  // A port on which nothing listens (bound once, then released).
  static int UnusedPort();

 private:
  void acceptLoop();
  void serve(int fd, int index);

  Handler handler_;
  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace burrow::test
