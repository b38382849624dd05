#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "common/error.hpp"

namespace burrow {

// The run function of `share`: banner, summary, the client, the signal
// watcher; returns what the client's Start returns.
MaybeError RunShare(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace burrow
