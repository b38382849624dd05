// Console control events as signals. Windows calls the handler on a thread
// of its own for each event; the handler hands the signal's text to the
// io_context and, for the events that end the process on return, waits
// for the close frame.
#include <windows.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/signals.hpp"

namespace burrow::platform {

namespace asio = boost::asio;

namespace {

using Slot = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Windows allows about 5 seconds after a close event before it ends the
// process regardless; stay well inside that.
constexpr auto kCloseEventWait = std::chrono::seconds(3);

struct Subscription {
  asio::any_io_executor executor;
  std::shared_ptr<Slot> slot;
};

std::mutex gMu;
std::condition_variable gStopWrittenCv;
bool gStopWritten = false;
// The queue that currently receives signals; empty when none is subscribed.
std::optional<Subscription> gCurrent;

const char* signalText(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return "interrupt";
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return "terminated";
    default:
      return nullptr;
  }
}

BOOL WINAPI consoleHandler(DWORD event) { return HandleConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

struct SignalQueue::Impl {
  explicit Impl(asio::any_io_executor ex) : slot(std::make_shared<Slot>(ex, 1)) {}
  std::shared_ptr<Slot> slot;
};

SignalQueue::SignalQueue(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(executor)) {
  {
    std::lock_guard<std::mutex> g(gMu);
    gCurrent = Subscription{executor, impl_->slot};
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

SignalQueue::~SignalQueue() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard<std::mutex> g(gMu);
  if (gCurrent && gCurrent->slot == impl_->slot) gCurrent.reset();
}

asio::awaitable<std::string> SignalQueue::Next() {
  co_return co_await impl_->slot->async_receive(asio::use_awaitable);
}

bool HandleConsoleEvent(unsigned long event) {
  const char* text = signalText(event);
  if (!text) return false;
  {
    std::lock_guard<std::mutex> g(gMu);
    if (!gCurrent) return false;
    // The slot belongs to the io_context's thread; the post never waits,
    // and a signal that finds the slot full is dropped there.
    asio::post(gCurrent->executor,
               [slot = gCurrent->slot, s = std::string(text)]() mutable {
                 slot->try_send(boost::system::error_code(), std::move(s));
               });
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock<std::mutex> lock(gMu);
    gStopWrittenCv.wait_for(lock, kCloseEventWait, [] { return gStopWritten; });
  }
  return true;
}

void NotifyStopWritten() {
  {
    std::lock_guard<std::mutex> g(gMu);
    gStopWritten = true;
  }
  gStopWrittenCv.notify_all();
}

}  // namespace burrow::platform
