#pragma once
// The addresses "localhost" resolves to, kept between dials so that a dial
// does not ask the system's resolver each time. They are looked up again
// once they are a minute old, and after any dial that found none of them
// accepting (the machine's view of localhost may have changed). The address
// that last accepted is tried first, so a server that listens on only one
// of them costs one connect, not a refused one before it. Time is passed
// in; not synchronised (its owner runs on one thread).
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace burrow::agent {

template <class Address>
class AddressCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AddressCache(Clock::duration keepFor) : keepFor_(keepFor) {}

  // The addresses when they were stored less than keepFor ago; otherwise
  // none, and the caller looks the name up.
  const std::vector<Address>* Fresh(Clock::time_point now) const {
    if (!storedAt_ || now - *storedAt_ >= keepFor_) return nullptr;
    return &addresses_;
  }

  void Store(std::vector<Address> addresses, Clock::time_point now) {
    addresses_ = std::move(addresses);
    storedAt_ = now;
  }

  // No address accepted: the next dial looks the name up again.
  void Forget() {
    addresses_.clear();
    storedAt_.reset();
  }

  // Moves the address that accepted to the front, keeping the others' order.
  void Prefer(const Address& accepted) {
    auto it = std::find(addresses_.begin(), addresses_.end(), accepted);
    if (it != addresses_.end()) std::rotate(addresses_.begin(), it, it + 1);
  }

 private:
  Clock::duration keepFor_;
  std::vector<Address> addresses_;
  std::optional<Clock::time_point> storedAt_;
};

}  // namespace burrow::agent
