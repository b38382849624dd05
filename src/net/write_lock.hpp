#pragma once
// Serialises the writes of several tasks: a connection holds it per frame to
// keep frames whole, the relay client per message. An async mutex made of a
// one-slot channel: a sender that finds the slot taken waits, and receiving
// from it hands the slot on, first come first served.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::net {

class WriteLock {
 public:
  explicit WriteLock(boost::asio::any_io_executor executor) : slot_(executor, 1) {}

  // Waits for the lock; false when the wait was cancelled.
  boost::asio::awaitable<bool> Lock() {
    auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Waits for the lock unless `cancel` fires first; true when it is held.
  boost::asio::awaitable<bool> Lock(boost::asio::cancellation_slot cancel) {
    auto [ec] = co_await slot_.async_send(
        boost::system::error_code{},
        boost::asio::bind_cancellation_slot(cancel, boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return !ec;
  }

  void Unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

// Releases a held WriteLock when it goes out of scope.
class WriteGuard {
 public:
  explicit WriteGuard(WriteLock& lock) : lock_(&lock) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { lock_->Unlock(); }

 private:
  WriteLock* lock_;
};

}  // namespace burrow::net
