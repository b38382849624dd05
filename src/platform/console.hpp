#pragma once
// Console output. Each call is one whole write to its stream, done at once
// (no buffering, so a line is never left waiting when output is a pipe) and
// never mixed with another task's line.
#include <functional>
#include <string_view>

namespace burrow::console {

void Out(std::string_view text);
void Err(std::string_view text);

// Tests capture output by installing sinks; empty functions restore the
// real streams.
using Sink = std::function<void(std::string_view)>;
void SetSinksForTesting(Sink out, Sink err);

}  // namespace burrow::console
