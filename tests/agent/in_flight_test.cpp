// When a burst of requests has ended, and when a trickle never counts as one.
#include "agent/in_flight.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrow::agent {
namespace {

// Runs a script of '+' (a task starts) and '-' (a task ends) and returns,
// per end, whether it closed a burst ('B') or not ('.').
std::string Play(std::size_t burst, const std::string& script) {
  InFlight f(burst);
  std::string ends;
  for (char c : script) {
    if (c == '+') {
      f.Started();
    } else {
      ends += f.Ended() ? 'B' : '.';
    }
  }
  return ends;
}

TEST(InFlight, ABurstEndsWhenTheCountFallsToZeroAfterReachingItsSize) {
  struct Case {
    std::size_t burst;
    std::string script, ends;
  };
  const Case cases[] = {
      {3, "+++---", "..B"},          // three at once, then all done
      {3, "++--++--", "...."},       // never three at once
      {3, "+++--+--", "...B"},       // back to two, up again, then empty
      {3, "+++---+++---", "..B..B"}, // two bursts, each reported once
      {3, "+-+-+-+-", "...."},       // a trickle, however long
      {1, "+-", "B"},
      {3, "---", "..."},             // ends without starts change nothing
  };
  for (const auto& c : cases) EXPECT_EQ(Play(c.burst, c.script), c.ends) << c.script;
}

}  // namespace
}  // namespace burrow::agent
