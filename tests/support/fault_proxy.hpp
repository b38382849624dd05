#pragma once
// A TCP middlebox for fault tests: it listens on a loopback port, connects
// each accepted connection to a target port on loopback and copies bytes
// both ways, until the test tells it to misbehave.
//
//   FaultProxy path(relay->port());
//   agent = StartAgent("ws://localhost:" + std::to_string(path.port()) + "/tunnel", ...);
//   path.Stall();   // the tunnel goes quiet; both ends stay connected
//   path.Resume();  // what was held back is sent on
//
// A command applies to the connections open when it is given, and has
// taken effect when the call returns; connections accepted later forward
// normally. The proxy runs on a thread of its own with one poll loop, holds
// at most kBuffer bytes per direction of a connection, and stops with its
// owner.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace burrow::test {

class FaultProxy {
 public:
  static constexpr std::size_t kBuffer = 64 * 1024;

  enum class CutWith { reset, fin };

  // Listens on 127.0.0.1 (an ephemeral port) and forwards to 127.0.0.1:target.
  explicit FaultProxy(std::uint16_t target);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;

  // Ends every open connection on both sides: with RST, or with FIN.
  void Cut(CutWith how);
  // Stops reading and writing both sides; the sockets stay open, so the
  // ends see neither bytes nor a close, and what they send waits in the
  // kernel's buffers.
  void Stall();
  // A path that died silently: bytes from either side are read and thrown
  // away, nothing is written. A close of one side is passed to the other as
  // a bare FIN (or RST when it was a reset).
  void Drop();
  // Each direction carries at most this many bytes a second.
  void Slow(std::size_t bytesPerSecond);
  // Normal forwarding again; after a stall the held bytes go on.
  void Resume();

  // Connections accepted so far, and those still open.
  int connections() const;
  int open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace burrow::test
