#include <string>
#include <vector>

#include "cli/tree.hpp"
#include "platform/console.hpp"
#include "platform/startup.hpp"
#include "share.hpp"

int main(int argc, char** argv) {
  burrow::platform::ExitIfStartedFromDesktop();

  auto rootCmd = burrow::cli::BuildRootCommand(burrow::RunShare);
  std::vector<std::string> args(argv + 1, argv + argc);
  burrow::cli::Streams streams{[](std::string_view t) { burrow::console::Out(t); },
                               [](std::string_view t) { burrow::console::Err(t); }};
  auto err = burrow::cli::Execute(*rootCmd, args, streams);
  if (err) burrow::console::Err(err->message + "\n");
  // RunShare has already ended what it started: request tasks still in
  // flight were dropped, not waited for.
  return err ? 1 : 0;
}
