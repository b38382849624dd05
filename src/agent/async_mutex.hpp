#pragma once
// An async mutex for coroutines on one io_context: a one-slot channel in
// which a held lock is the slot's occupant. Sending waits while another
// holder occupies it; receiving frees it. Waiters are served in order.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::agent {

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(ex, 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace burrow::agent
