#include "share.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "agent/client.hpp"
#include "common/version.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"

namespace burrow {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An io_context whose pending work can be destroyed ahead of the objects
// that work refers to (Asio keeps shutdown() for derived contexts).
class ShareContext : public asio::io_context {
 public:
  ShareContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void printBanner(const agent::Config& c) {
  std::string banner = "\n╔════════════════════════════════════╗\n";
  banner += "║     Burrowlink Agent v" + padRight(Version, 12) + "║\n";
  banner += "╚════════════════════════════════════╝\n\n";
  console::Out(banner);
  console::Out("  Port      : " + std::to_string(c.LocalPort) + "\n");
  console::Out("  Subdomain : " + c.Subdomain + "\n");
  console::Out("  Relay     : " + c.RelayURL + "\n");
  if (!c.Domain.empty()) console::Out("  Domain    : " + c.Domain + "\n");
  console::Out("\n");
}

asio::awaitable<void> watchSignals(platform::SignalQueue& sigCh, agent::Client& client) {
  std::string sig = co_await sigCh.Next();
  console::Out("\n[Agent] Received " + sig + " — stopping...\n");
  client.Stop();
}

}  // namespace

MaybeError RunShare(cli::Command& cmd, const std::vector<std::string>& /*args*/) {
  agent::Config config;
  config.LocalPort = cmd.GetInt("port");
  config.Subdomain = cmd.GetString("subdomain");
  config.RelayURL = cmd.GetString("relay");
  config.Token = cmd.GetString("token");
  config.Domain = cmd.GetString("domain");
  config.Version = std::string(Version);

  printBanner(config);

  // Everything runs on this one thread's io_context: the client's tasks,
  // the signal watcher, and the main task below that runs Start. Only the
  // signal source may come from another thread (a Windows console event),
  // and it hands its signal over by posting to the io_context.
  ShareContext io;
  console::Batching batching(io.get_executor());  // written out when RunShare returns
  std::unique_ptr<agent::Client> client = agent::NewClient(io.get_executor(), config);
  platform::SignalQueue sigCh(io.get_executor());
  asio::co_spawn(io, watchSignals(sigCh, *client), asio::detached);

  MaybeError result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await client->Start();
        // A stop in progress gets a moment to put its close frame on the
        // wire before the process ends.
        asio::steady_timer grace(io.get_executor(), std::chrono::seconds(2));
        co_await (client->WaitStopWritten() ||
                  grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        // A Windows console close may end the process as soon as it hears
        // of this, so the lines gathered so far go out first.
        console::Flush();
        platform::NotifyStopWritten();
        io.stop();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            result = Error(ex.what());
          }
          io.stop();
        }
      });
  io.run();

  // Request tasks and readers may still be suspended, and they refer to
  // the client and to the signal queue; the client's and the queue's own
  // timers, channels and sockets need the io_context's services. So the
  // suspended coroutines go first (shutting the io_context down destroys
  // every pending handler, and with it each frame), then the client and
  // the queue, then the io_context itself.
  io.shutdown();
  return result;
}

}  // namespace burrow
