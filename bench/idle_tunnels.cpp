// Many idle tunnels at once, to measure what one costs the relay.
//
// Opens N WebSocket connections to a relay with the agent's own client, on
// one io_context thread, registers each as subdomain "idle<i>" with the
// given token, waits until every REGISTER_ACK is in, prints "ready N", and
// from then on only answers PINGs with PONGs, until SIGINT/SIGTERM or the
// hold time ends. The relay's memory is measured from outside
// (bench/relay_bench.sh). Loopback only; every wait is bounded.
//
//   idle_tunnels --url ws://localhost:PORT/tunnel --token TOKEN
//                [--count 1000] [--parallel 64] [--within 120] [--hold 300]
//
// Exit status 0 when all N registered, 1 otherwise (a message says why).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"
#include "net/websocket.hpp"
#include "tunnel/messages.hpp"

namespace {

namespace asio = boost::asio;
using namespace burrow;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string url;
  std::string token;
  int count = 1000;
  int parallel = 64;   // dials and registrations under way at one time
  int within = 120;    // seconds for all of them to register
  int hold = 300;      // seconds to stay connected afterwards, at most
};

struct State {
  Options options;
  int next = 0;        // the next tunnel to open
  int registered = 0;
  int failed = 0;
  int pongs = 0;
  int dropped = 0;     // registered tunnels that ended afterwards
  bool reported = false;
  std::string firstError;
  std::vector<std::shared_ptr<net::WsConnection>> conns;
};

void fail(State& s, std::string why) {
  ++s.failed;
  if (s.firstError.empty()) s.firstError = std::move(why);
}

// One tunnel: dial, REGISTER, wait for the answer, then answer PINGs.
asio::awaitable<bool> openOne(State& s, int i) {
  auto dialed = co_await net::Dial(co_await asio::this_coro::executor, s.options.url);
  if (!dialed) {
    fail(s, "dial: " + dialed.error().message);
    co_return false;
  }
  std::shared_ptr<net::WsConnection> ws = dialed.value();
  s.conns[static_cast<std::size_t>(i)] = ws;
  tunnel::RegisterMessage reg{std::string(tunnel::kRegister),
                              {"idle" + std::to_string(i), std::string(Version), s.options.token, ""}};
  const std::string text = tunnel::Serialize(reg);
  const std::string_view piece = text;
  if (auto err = co_await ws->WriteText(std::span<const std::string_view>(&piece, 1))) {
    fail(s, "register: " + err->message);
    co_return false;
  }
  for (;;) {
    auto msg = co_await ws->ReadMessage();
    if (!msg) {
      fail(s, "waiting for the answer to REGISTER: " + msg.error().message);
      co_return false;
    }
    tunnel::IncomingMessage in;
    if (!tunnel::ReadIncoming(msg.value(), in)) continue;
    if (in.Type == tunnel::kRegisterAck) break;
    if (in.Type == tunnel::kRegisterError) {
      fail(s, "REGISTER_ERROR: " + msg.value());
      co_return false;
    }
  }
  ++s.registered;
  co_return true;
}

asio::awaitable<void> answerPings(State& s, std::shared_ptr<net::WsConnection> ws) {
  const std::string pong = tunnel::SerializePong();
  const std::string_view piece = pong;
  for (;;) {
    auto msg = co_await ws->ReadMessage();
    if (!msg) break;
    tunnel::IncomingMessage in;
    if (!tunnel::ReadIncoming(msg.value(), in) || in.Type != tunnel::kPing) continue;
    if (co_await ws->WriteText(std::span<const std::string_view>(&piece, 1))) break;
    ++s.pongs;
  }
  ++s.dropped;
}

// Opens tunnels one after another; `parallel` of these run side by side.
asio::awaitable<void> opener(State& s) {
  while (s.next < s.options.count) {
    const int i = s.next++;
    if (co_await openOne(s, i)) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     answerPings(s, s.conns[static_cast<std::size_t>(i)]), asio::detached);
    }
  }
}

int parseInt(const char* flag, const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < 1 || v > 1000000) {
    std::fprintf(stderr, "idle_tunnels: %s wants a positive number, got %s\n", flag, text);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  Options& o = s.options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "idle_tunnels: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--url") {
      o.url = value;
    } else if (arg == "--token") {
      o.token = value;
    } else if (arg == "--count") {
      o.count = parseInt(argv[i - 1], value);
    } else if (arg == "--parallel") {
      o.parallel = parseInt(argv[i - 1], value);
    } else if (arg == "--within") {
      o.within = parseInt(argv[i - 1], value);
    } else if (arg == "--hold") {
      o.hold = parseInt(argv[i - 1], value);
    } else {
      std::fprintf(stderr, "idle_tunnels: unknown flag %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (o.url.empty() || o.token.empty()) {
    std::fprintf(stderr, "usage: idle_tunnels --url ws://localhost:PORT/tunnel --token TOKEN "
                         "[--count N] [--parallel N] [--within S] [--hold S]\n");
    return 2;
  }
  s.conns.resize(static_cast<std::size_t>(o.count));

  asio::io_context io(1);
  const auto started = Clock::now();
  for (int k = 0; k < std::min(o.parallel, o.count); ++k) asio::co_spawn(io, opener(s), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) io.stop();
  });

  // Watches the registrations against their deadline, then holds.
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        const auto deadline = started + std::chrono::seconds(o.within);
        while (s.registered + s.failed < o.count && Clock::now() < deadline) {
          tick.expires_after(std::chrono::milliseconds(50));
          co_await tick.async_wait(kTuple);
        }
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        if (s.registered < o.count) {
          std::fprintf(stderr, "idle_tunnels: %d of %d registered in %.1f s (%d failed%s%s)\n", s.registered,
                       o.count, took, s.failed, s.firstError.empty() ? "" : ", first: ",
                       s.firstError.c_str());
          status = 1;
          io.stop();
          co_return;
        }
        std::printf("ready %d (registered in %.2f s)\n", s.registered, took);
        std::fflush(stdout);
        tick.expires_after(std::chrono::seconds(o.hold));
        co_await tick.async_wait(kTuple);
        io.stop();
      },
      asio::detached);

  io.run();
  if (status == 0) {
    std::printf("stopped: %d tunnels, %d PONGs sent, %d ended early\n", s.registered, s.pongs, s.dropped);
  }
  for (auto& ws : s.conns) {
    if (ws) ws->CloseSocket();
  }
  return status;
}
