#pragma once
// The agent's command tree: the root command and `share` with its five flags.
#include <memory>

#include "cli/command.hpp"

namespace burrow::cli {

// Builds the root command ("burrowlink") with `share` as its child; `share`
// runs runShare.
std::unique_ptr<Command> BuildRootCommand(Command::RunFunc runShare);

}  // namespace burrow::cli
