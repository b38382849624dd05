/*
 * Checks that Backoff gives zero for attempt 1, doubles from one second at attempt 2, caps at
 * sixty seconds, and that DurationText prints hour, minute and second parts.
 */
#include "agent/backoff.hpp"

#include <gtest/gtest.h>

namespace burrow::agent {
namespace {

TEST(Backoff, ScheduleDoublesFromOneSecondToSixty) {
  struct Case {
    long long attempt;
    long long seconds;
    const char* text;
  };
  // The 1LL << 40 case shows the cap also holds for huge attempt numbers.
  const Case cases[] = {
      {2, 1, "1s"},   {3, 2, "2s"},   {4, 4, "4s"},     {5, 8, "8s"},
      {6, 16, "16s"}, {7, 32, "32s"}, {8, 60, "1m0s"},  {9, 60, "1m0s"},
      {1000, 60, "1m0s"}, {1LL << 40, 60, "1m0s"},
  };
  for (const auto& c : cases) {
    auto d = Backoff(c.attempt);
    EXPECT_EQ(d.count(), c.seconds) << "attempt " << c.attempt;
    EXPECT_EQ(DurationText(d), c.text) << "attempt " << c.attempt;
  }
  EXPECT_EQ(Backoff(1).count(), 0);
}

TEST(Backoff, DurationTextMatchesMinuteAndSecondForm) {
  EXPECT_EQ(DurationText(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(DurationText(std::chrono::seconds(61)), "1m1s");
  EXPECT_EQ(DurationText(std::chrono::seconds(3600)), "1h0m0s");
}

}  // namespace
}  // namespace burrow::agent
