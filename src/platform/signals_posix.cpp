#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "platform/signals.hpp"

namespace burrow::platform {

struct SignalQueue::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : set(ex, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

SignalQueue::SignalQueue(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(executor)) {}
SignalQueue::~SignalQueue() = default;

boost::asio::awaitable<std::string> SignalQueue::Next() {
  int sig = co_await impl_->set.async_wait(boost::asio::use_awaitable);
  co_return sig == SIGINT ? "interrupt" : "terminated";
}

// A POSIX signal does not end the process once it is handled, so nothing
// waits for the close frame here.
void NotifyStopWritten() {}

}  // namespace burrow::platform
