// The Windows platform layer: the desktop start-up decision, console control
// events as signals, and the system's roots for TLS. Close, logoff and
// shutdown events cannot be produced under Wine, so the handler is called
// directly.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <string>

#include "platform/signals.hpp"
#include "platform/startup.hpp"
#include "platform/system_roots.hpp"

namespace burrow::platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(DesktopParent, OnlyExactlyExplorerExe) {
  struct Case {
    std::optional<std::string_view> parent;
    bool desktop;
  };
  const Case cases[] = {
      {"explorer.exe", true},
      {"Explorer.exe", false},
      {"EXPLORER.EXE", false},
      {"explorer.exe ", false},
      {"explorer", false},
      {"C:\\Windows\\explorer.exe", false},
      {"cmd.exe", false},
      {"", false},
      {std::nullopt, false},  // the parent could not be looked up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDesktopParent(c.parent), c.desktop) << (c.parent ? *c.parent : "(none)");
  }
}

// The next signal the queue hands out, or nullopt when none comes within
// the limit.
std::optional<std::string> nextSignal(asio::io_context& io, SignalQueue& q,
                                      std::chrono::milliseconds limit = 5s) {
  std::optional<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io.get_executor(), limit);
        auto r = co_await (q.Next() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) got = std::get<0>(r);
      },
      asio::detached);
  io.restart();
  io.run();
  return got;
}

// First of the event tests: the stop, once written, stays written for the
// process, and the tests after this one mark it so.
TEST(ConsoleEvents, CloseHoldsUntilStopWritten) {
  asio::io_context io;
  SignalQueue q(io.get_executor());
  std::atomic<bool> returned{false};
  auto handler = std::async(std::launch::async, [&] {
    bool taken = HandleConsoleEvent(CTRL_CLOSE_EVENT);
    returned = true;
    return taken;
  });
  EXPECT_EQ(nextSignal(io, q), std::optional<std::string>("terminated"));
  // The handler waits up to 3 seconds for the stop; it has only just
  // posted the signal.
  EXPECT_FALSE(returned.load());
  NotifyStopWritten();
  ASSERT_EQ(handler.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handler.get());
}

TEST(ConsoleEvents, EachEventRaisesItsSignal) {
  // As after a first stop: the close events do not wait.
  NotifyStopWritten();
  asio::io_context io;
  SignalQueue q(io.get_executor());
  struct Case {
    DWORD event;
    const char* text;
  };
  const Case cases[] = {
      {CTRL_C_EVENT, "interrupt"},        {CTRL_BREAK_EVENT, "interrupt"},
      {CTRL_CLOSE_EVENT, "terminated"},   {CTRL_LOGOFF_EVENT, "terminated"},
      {CTRL_SHUTDOWN_EVENT, "terminated"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(HandleConsoleEvent(c.event)) << c.event;
    EXPECT_EQ(nextSignal(io, q), std::optional<std::string>(c.text)) << c.event;
  }
}

TEST(ConsoleEvents, UnknownEventOrNoSubscriberFallsThrough) {
  EXPECT_FALSE(HandleConsoleEvent(CTRL_C_EVENT));  // default action applies
  asio::io_context io;
  SignalQueue q(io.get_executor());
  EXPECT_FALSE(HandleConsoleEvent(7));
  EXPECT_EQ(nextSignal(io, q, 200ms), std::nullopt);
}

TEST(ConsoleEvents, FullSlotDropsLaterSignals) {
  NotifyStopWritten();
  asio::io_context io;
  SignalQueue q(io.get_executor());
  EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(HandleConsoleEvent(CTRL_CLOSE_EVENT));
  EXPECT_EQ(nextSignal(io, q), std::optional<std::string>("interrupt"));
  EXPECT_EQ(nextSignal(io, q, 200ms), std::nullopt);
}

// This process's hidden session window (another burrowlink may have one too).
HWND ownSessionWindow() {
  HWND w = nullptr;
  while ((w = FindWindowExW(nullptr, w, kSessionWindowClass, nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

TEST(ConsoleEvents, SessionEndRaisesTerminated) {
  NotifyStopWritten();
  asio::io_context io;
  SignalQueue q(io.get_executor());
  HWND window = ownSessionWindow();
  ASSERT_NE(window, nullptr);
  struct Case {
    WPARAM ending;
    LPARAM flags;
    std::optional<std::string> signal;
  };
  const Case cases[] = {
      {TRUE, ENDSESSION_LOGOFF, "terminated"},
      {TRUE, 0, "terminated"},        // shutdown
      {FALSE, 0, std::nullopt},       // the session end was called off
  };
  for (const Case& c : cases) {
    DWORD_PTR result = 0;
    ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, c.ending, c.flags, SMTO_BLOCK, 5000,
                                  &result),
              0);
    EXPECT_EQ(nextSignal(io, q, c.signal ? 5000ms : 200ms), c.signal) << c.ending << c.flags;
  }
}

TEST(SystemRoots, RootStoreReachesOpenSsl) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  int added = AddSystemRoots(ctx);
  EXPECT_GT(added, 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), added);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace burrow::platform
