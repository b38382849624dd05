#pragma once
// Counts the request tasks in flight and tells when a burst has ended: the
// count fell back to zero after reaching `burst` since the last such end.
// That is the moment to hand the burst's memory back to the system; a
// steady trickle of requests never triggers it. Pure; one thread.
#include <cstddef>

namespace burrow::agent {

class InFlight {
 public:
  explicit InFlight(std::size_t burst) : burst_(burst) {}

  void Started() {
    ++count_;
    if (count_ > peak_) peak_ = count_;
  }

  // True when this end closes a burst.
  bool Ended() {
    if (count_ > 0) --count_;
    if (count_ > 0 || peak_ < burst_) return false;
    peak_ = 0;
    return true;
  }

  std::size_t count() const { return count_; }

 private:
  std::size_t burst_;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace burrow::agent
