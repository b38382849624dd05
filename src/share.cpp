#include "share.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/client.hpp"
#include "common/version.hpp"
#include "platform/console.hpp"
#include "platform/signals.hpp"

namespace burrow {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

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

  // Deliberately never destroyed: the process ends as soon as this function
  // returns, with request tasks possibly still suspended on the io_context,
  // and tearing their frames down would only race with that end.
  auto* io = new asio::io_context(1);
  console::Batching batching(io->get_executor());  // written out when RunShare returns
  agent::Client* client = agent::NewClient(io->get_executor(), config).release();
  auto* sigCh = new platform::SignalQueue(io->get_executor());
  asio::co_spawn(*io, watchSignals(*sigCh, *client), asio::detached);

  MaybeError result;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        result = co_await client->Start();
        // A stop in progress gets a moment to put its close frame on the
        // wire before the process ends.
        asio::steady_timer grace(io->get_executor(), std::chrono::seconds(2));
        co_await (client->WaitStopWritten() ||
                  grace.async_wait(asio::as_tuple(asio::use_awaitable)));
        platform::NotifyStopWritten();
        io->stop();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            result = Error(ex.what());
          }
          io->stop();
        }
      });
  io->run();
  return result;
}

}  // namespace burrow
