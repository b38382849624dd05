#pragma once
// The reconnect schedule: 1 s before attempt 2, doubling, at most 60 s.
// Fixed, without jitter.
#include <chrono>
#include <string>

namespace burrow::agent {

// The wait before attempt number `attempt` (1-based); zero for attempt 1.
std::chrono::seconds Backoff(long long attempt);

// Whole seconds as "1s", "59s", "1m0s", "2m5s".
std::string DurationText(std::chrono::seconds d);

}  // namespace burrow::agent
