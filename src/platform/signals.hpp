#pragma once
// The interrupt and termination signals, delivered as their text names
// ("interrupt", "terminated"). Constructing a SignalQueue subscribes; the
// subscription lasts as long as the object, so a later signal is held or
// dropped by it and never falls back to the default action that would kill
// the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace burrow::platform {

class SignalQueue {
 public:
  explicit SignalQueue(boost::asio::any_io_executor executor);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for the next signal and returns its text.
  boost::asio::awaitable<std::string> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace burrow::platform
