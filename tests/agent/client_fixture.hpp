#pragma once
// Runs a Client on its own io_context thread with console output captured,
// against a RelayDouble on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/client.hpp"
#include "platform/console.hpp"
#include "relay_double.hpp"

namespace burrow::agent {

using namespace std::chrono_literals;

// Console output as it arrives, with waits bounded in time.
class CapturedOutput {
 public:
  void append(std::string_view t) {
    std::lock_guard<std::mutex> g(m_);
    text_.append(t);
    cv_.notify_all();
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }
  bool waitFor(const std::string& s, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return text_.find(s) != std::string::npos; });
  }
  // Waits until `s` occurs `n` times.
  bool waitForCount(const std::string& s, int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return count(s) >= n; });
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    text_.clear();
  }
  int count(const std::string& s) const {
    int c = 0;
    for (auto p = text_.find(s); p != std::string::npos; p = text_.find(s, p + 1)) ++c;
    return c;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console::SetSinksForTesting([this](std::string_view t) { out.append(t); },
                                [this](std::string_view t) { err.append(t); });
  }

  void TearDown() override {
    if (client) {
      client->Stop();
      waitFinished(5s);
    }
    io->stop();
    if (thread.joinable()) thread.join();
    console::SetSinksForTesting({}, {});
    // Coroutines of readers and request tasks may still be suspended on the
    // io_context and refer to the client; as in the real process, both are
    // left to the end of the (per-test) process instead of being torn down
    // in an order that would have one outlive the other.
    (void)client.release();
    (void)io.release();
  }

  // For tests that loop over cases: ends the running client and starts
  // afresh with a new io_context and empty output.
  void restart() {
    ClientTest::TearDown();
    client.reset();
    io = std::make_unique<boost::asio::io_context>(1);
    finished = false;
    result.reset();
    liveCount_ = 0;
    out.reset();
    ClientTest::SetUp();
  }

  Config config(const std::string& relayURL) {
    Config c;
    c.RelayURL = relayURL;
    c.Subdomain = "myapp";
    c.LocalPort = 3000;
    c.Version = "1.0.0";
    c.Token = "tok";
    return c;
  }

  void start(Config c) { run(NewClient(io->get_executor(), std::move(c))); }

  // With requests going to `forward` instead of the local server.
  void start(Config c, ForwardFunction forward) {
    run(std::make_unique<Client>(io->get_executor(), std::move(c), std::move(forward)));
  }

  void run(std::unique_ptr<Client> c) {
    client = std::move(c);
    boost::asio::co_spawn(
        *io,
        [this]() -> boost::asio::awaitable<void> {
          auto r = co_await client->Start();
          std::lock_guard<std::mutex> g(m);
          result = r;
          finished = true;
          cv.notify_all();
        },
        boost::asio::detached);
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(*io);
      io->run();
    });
  }

  bool waitFinished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return finished; });
  }
  bool isFinished() {
    std::lock_guard<std::mutex> g(m);
    return finished;
  }

  // Dial and REGISTER, not yet acknowledged.
  std::shared_ptr<test::RelayConnection> awaitRegister(test::RelayDouble& relay) {
    auto conn = relay.waitConnection(10s);
    if (!conn || !conn->nextText(5s)) return nullptr;
    return conn;
  }

  // Dial, REGISTER, acknowledgement: a live tunnel.
  std::shared_ptr<test::RelayConnection> goLive(test::RelayDouble& relay) {
    auto conn = awaitRegister(relay);
    if (!conn) return nullptr;
    conn->sendText(kAck);
    if (!out.waitForCount("Forwarding requests... (Ctrl+C to stop)\n", ++liveCount_, 5s))
      return nullptr;
    return conn;
  }

  static constexpr const char* kAck =
      R"({"type":"REGISTER_ACK","payload":{"subdomain":"myapp","publicUrl":"https://myapp.example.dev","expiresAt":"2027-01-01T00:00:00Z","username":"ada","plan":"pro"}})";

  CapturedOutput out, err;
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>(1);
  std::unique_ptr<Client> client;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  MaybeError result;
  int liveCount_ = 0;
};

}  // namespace burrow::agent
