#pragma once
// Bookkeeping of idle keep-alive connections, apart from any socket: at
// most `capacity` of them, each for at most `idleTimeout`, the most recently
// returned one handed out first (it is the least likely to have been closed
// by the server). Time is passed in, so the rules are tested with a fake
// clock. Not synchronised: its owner uses it from one thread.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace burrow::agent {

template <class Conn>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;

  IdlePool(std::size_t capacity, Clock::duration idleTimeout)
      : capacity_(capacity), idleTimeout_(idleTimeout) {}

  // Keeps the connection. Returns false, keeping nothing, when the pool is
  // full: the caller closes it.
  bool Put(Conn conn, Clock::time_point now) {
    if (entries_.size() >= capacity_) return false;
    entries_.push_back({std::move(conn), now});
    return true;
  }

  // The most recently returned connection that has not been idle too long.
  // Those idle for too long are dropped from the pool on the way.
  std::optional<Conn> Take(Clock::time_point now) {
    while (!entries_.empty()) {
      Entry e = std::move(entries_.back());
      entries_.pop_back();
      if (now - e.since < idleTimeout_) return std::move(e.conn);
    }
    return std::nullopt;
  }

  // Removes the connection when the pool still holds it; false when it was
  // taken (or never put).
  bool Remove(const Conn& conn) {
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.conn == conn; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  bool Contains(const Conn& conn) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.conn == conn; });
  }

  // Empties the pool, handing back what it held.
  std::vector<Conn> Drain() {
    std::vector<Conn> out;
    for (auto& e : entries_) out.push_back(std::move(e.conn));
    entries_.clear();
    return out;
  }

  std::size_t Size() const { return entries_.size(); }
  Clock::duration IdleTimeout() const { return idleTimeout_; }

 private:
  struct Entry {
    Conn conn;
    Clock::time_point since;
  };
  std::size_t capacity_;
  Clock::duration idleTimeout_;
  std::vector<Entry> entries_;
};

}  // namespace burrow::agent
