#pragma once
// A cancellation signal for coroutines on one io_context: tested without
// waiting through raised(), awaited together with other events through
// wait(). Raised once, never reset.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::agent {

class Cancellation {
 public:
  explicit Cancellation(boost::asio::any_io_executor ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  bool raised() const { return raised_; }

  // Must run on the io_context's thread.
  void raise() {
    raised_ = true;
    timer_.cancel();
  }

  // Completes once raised. The timer never expires on its own; raise()
  // cancels it, which wakes every waiter. Completes also when the wait
  // itself is cancelled (a lost race), so callers look at raised().
  boost::asio::awaitable<void> wait() {
    if (raised_) co_return;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  bool raised_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace burrow::agent
