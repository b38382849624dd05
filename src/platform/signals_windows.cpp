// Console control events as signals. Windows calls the handler on a thread
// of its own for each event; the handler hands the signal's text to the
// io_context and, for the events that end the process on return, waits
// for the close frame. Logoff and shutdown also arrive as WM_ENDSESSION at
// a hidden window (see below).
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

// Windows treats a console program that has user32.dll loaded (OpenSSL
// brings it in) as a windowed one: at logoff and shutdown it calls no
// console handler but sends WM_ENDSESSION to the program's top-level
// windows. A hidden window on a thread of its own turns that message into
// the same events. The process may be ended as soon as WM_ENDSESSION has
// been answered, so answering waits like the console handler does.
LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wParam) {
      HandleConsoleEvent((lParam & ENDSESSION_LOGOFF) ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

DWORD WINAPI sessionWindowThread(LPVOID ready) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = sessionWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kSessionWindowClass;
  HWND window = nullptr;
  if (RegisterClassW(&wc)) {
    window = CreateWindowExW(0, kSessionWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
  }
  SetEvent(static_cast<HANDLE>(ready));
  if (!window) return 0;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// Once per process; waits (bounded) until the window exists, so that a
// session end right after the subscription is not missed.
void startSessionWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return;
    HANDLE thread = CreateThread(nullptr, 0, sessionWindowThread, ready, 0, nullptr);
    if (!thread) {
      CloseHandle(ready);
      return;
    }
    CloseHandle(thread);
    // After a timeout the thread may still signal the event; it stays open.
    if (WaitForSingleObject(ready, 5000) == WAIT_OBJECT_0) CloseHandle(ready);
  });
}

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
  startSessionWindow();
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
