/*
 * Entry point of the relay program: builds the command tree with the serve action and the cluster
 * token opener, runs it on the arguments after the program name, prints any error and exits with
 * 1, otherwise 0.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "relay/cluster_tokens.hpp"
#include "relay/relay_cli.hpp"
#include "relay/serve.hpp"

int main(int argc, char** argv) {
  burrow::cli::Streams streams{[](std::string_view t) { burrow::console::Out(t); },
                               [](std::string_view t) { burrow::console::Err(t); }};
  auto root = burrow::relay::BuildRelayCommand(burrow::relay::RunServe, streams,
                                                 burrow::relay::OpenClusterTokens);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto err = burrow::cli::Execute(*root, args, streams);
  if (err) burrow::console::Err(err->message + "\n");
  return err ? 1 : 0;
}
