// Stand-in for the agent binary in the completion tests: the real parser
// and command tree; `share` prints the values it received instead of
// connecting anywhere.
#include <iostream>
#include <string>
#include <vector>

#include "cli/tree.hpp"

int main(int argc, char** argv) {
  using namespace burrow::cli;
  auto rootCmd = BuildRootCommand(
      [](Command& cmd, const std::vector<std::string>&) -> burrow::MaybeError {
        std::cout << "share port=" << cmd.GetInt("port")
                  << " subdomain=" << cmd.GetString("subdomain") << "\n";
        return std::nullopt;
      });
  std::vector<std::string> args(argv + 1, argv + argc);
  Streams streams{[](std::string_view t) { std::cout << t << std::flush; },
                  [](std::string_view t) { std::cerr << t << std::flush; }};
  auto err = Execute(*rootCmd, args, streams);
  if (err) std::cerr << err->message << "\n";
  return err ? 1 : 0;
}
