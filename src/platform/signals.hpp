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

// Called by the share run once the stop's close frame is written (or the
// wait for it has given up). On Windows a console close, logoff or shutdown
// event ends the process as soon as its handler returns, so the handler
// holds on until this is called, for at most 3 seconds. Does nothing
// on other systems.
void NotifyStopWritten();

#ifdef _WIN32
// The console control handler the queue installs, callable directly by
// tests: Wine cannot produce close, logoff or shutdown events. Returns
// whether the event was taken (false when no queue is subscribed or the
// event is not one of ours, so the system's default applies).
bool HandleConsoleEvent(unsigned long event);

// The class name of the hidden window that receives WM_ENDSESSION (see
// signals_windows.cpp); tests find the window by it.
inline constexpr const wchar_t* kSessionWindowClass = L"BurrowlinkSessionWindow";
#endif

}  // namespace burrow::platform
