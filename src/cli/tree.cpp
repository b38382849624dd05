/*
 * Assembles the command tree: a root command carrying the version string and one `share`
 * subcommand, whose run function comes from the caller, with its five flags and their defaults.
 */
#include "cli/tree.hpp"

#include <string>
#include <utility>

#include "common/version.hpp"

namespace burrow::cli {

namespace {
// Used as --relay when the user gives none.
constexpr const char* kDefaultRelay = "wss://relay.burrowlink.dev/tunnel";
}

std::unique_ptr<Command> BuildRootCommand(Command::RunFunc runShare) {
  auto rootCmd =
      std::make_unique<Command>("burrowlink", "Burrowlink \u2014 Zero-setup localhost sharing");
  rootCmd->SetVersion(std::string(Version));

  auto shareCmd = std::make_unique<Command>("share", "Share a local port publicly");
  shareCmd->SetRun(std::move(runShare));
  shareCmd->AddIntFlag("port", 'p', 3000, "Local port to expose");
  shareCmd->AddStringFlag("subdomain", 's', "", "Subdomain to register (required)");
  shareCmd->AddStringFlag("relay", 'r', kDefaultRelay, "Relay server URL");
  shareCmd->AddStringFlag("token", 't', "", "Authentication token (required)");
  shareCmd->AddStringFlag("domain", 'd', "", "Custom domain (optional)");
  // These names must match the long flag names registered above.
  shareCmd->MarkRequired("subdomain");
  shareCmd->MarkRequired("token");

  // The root takes ownership of share.
  rootCmd->AddCommand(std::move(shareCmd));
  return rootCmd;
}

}  // namespace burrow::cli
