/*
 * Decides at start-up whether the process was launched by the Windows desktop shell, and if so
 * explains how to run the tool, pauses and exits before anything else starts. On Windows it takes
 * one snapshot of the process list, reads this process's parent id from it, looks up the parent's
 * executable name in UTF-8, and compares that name with IsDesktopParent. On other systems only
 * IsDesktopParent does any work.
 */
#include "platform/startup.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.hpp"
#endif

namespace burrow::platform {

bool IsDesktopParent(std::optional<std::string_view> parentExecutable) {
  return parentExecutable && *parentExecutable == "explorer.exe";
}

#ifdef _WIN32
namespace {

// Makes two passes over the same snapshot: the first finds this process and its parent id, the
// second finds the parent's entry. A failed snapshot, or a parent that has already exited, gives
// nullopt.
std::optional<std::string> parentExecutableName() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD parent = 0;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  std::optional<std::string> name;
  if (found) {
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
      if (entry.th32ProcessID == parent) {
        // The first call asks for the UTF-8 size including the terminator, so the string gets n -
        // 1 characters and the second call fills them in.
        int n = WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, s.data(), n, nullptr, nullptr);
        name = std::move(s);
        break;
      }
    }
  }
  CloseHandle(snap);
  return name;
}

}  // namespace

void ExitIfStartedFromDesktop() {
  auto name = parentExecutableName();
  if (!IsDesktopParent(name ? std::optional<std::string_view>(*name) : std::nullopt)) return;
  console::Err("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  // The pause keeps the message readable before the console window closes.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Nothing else runs yet: a plain exit.
  std::exit(1);
}
#else
void ExitIfStartedFromDesktop() {}
#endif

}  // namespace burrow::platform
