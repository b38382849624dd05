#include <windows.h>

#include "win_process.hpp"

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace burrow::test {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Command-line quoting as the C runtime parses it back: quotes around an
// argument with blanks or quotes, backslashes doubled before a quote.
std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') slashes = slashes * 2 + 1;
    out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// The test's environment block with `changes` applied, sorted by name
// without regard to case, as CreateProcess wants it.
std::wstring environmentWith(const std::map<std::string, std::string>& changes) {
  auto sameName = [](const std::wstring& entry, const std::wstring& name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
  };
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) entries.emplace_back(e);
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    std::wstring wname = widen(name);
    std::erase_if(entries, [&](const std::wstring& e) { return sameName(e, wname); });
    if (!value.empty()) entries.push_back(wname + L"=" + widen(value));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  return out + L'\0';
}

}  // namespace

std::string WindowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::wstring wide = widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0) return path;
  full.resize(n);
  int size = WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

struct WinChild::Impl {
  PROCESS_INFORMATION pi{};
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  std::thread outReader, errReader;
  mutable std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  bool childEnded = false;
  int readersDone = 0;

  // Reads what the pipe holds until it is empty once the child has ended.
  // The child's last bytes may still be in the pipe when its process ends,
  // so its end alone says nothing about the output. Waiting for the pipe's
  // end instead would not do either: a process that the child started and
  // that inherited the pipe (Wine's desktop process, say) can keep it open
  // for as long as the test runs.
  void readLoop(HANDLE h, std::string& into) {
    char buf[4096];
    for (;;) {
      bool ended = false;
      {
        std::unique_lock<std::mutex> lock(m);
        ended = childEnded;
      }
      // Read after the flag: once the child has ended, everything it wrote
      // is in the pipe, so an empty pipe then means all of it was read.
      DWORD available = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // no writer left
      if (available > 0) {
        DWORD n = 0;
        if (!ReadFile(h, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) break;
        std::lock_guard<std::mutex> g(m);
        into.append(buf, n);
        cv.notify_all();
        continue;
      }
      if (ended) break;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return childEnded; });
    }
    std::lock_guard<std::mutex> g(m);
    ++readersDone;
    cv.notify_all();
  }

  // Called once the process has ended: the readers take what is left in the
  // pipes and stop.
  void drain() {
    std::unique_lock<std::mutex> lock(m);
    childEnded = true;
    cv.notify_all();
    cv.wait(lock, [&] { return readersDone == 2; });
  }
};

WinChild::WinChild(const std::string& program, const std::vector<std::string>& args,
                   const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outWrite = nullptr, errWrite = nullptr;
  if (!CreatePipe(&impl_->outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&impl_->errRead, &errWrite, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(impl_->outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->errRead, HANDLE_FLAG_INHERIT, 0);

  std::string line = quoteArg(WindowsPath(program));
  for (const auto& a : args) line += " " + quoteArg(a);
  std::wstring wline = widen(line);
  std::wstring env;
  if (!options.env.empty()) env = environmentWith(options.env);
  std::wstring workDir = widen(options.workDir);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  BOOL ok = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                           env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                           env.empty() ? nullptr : env.data(),
                           workDir.empty() ? nullptr : workDir.c_str(), &si, &impl_->pi);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!ok) {
    CloseHandle(impl_->outRead);
    CloseHandle(impl_->errRead);
    throw std::runtime_error("CreateProcess failed for " + line);
  }
  impl_->outReader = std::thread([this] { impl_->readLoop(impl_->outRead, impl_->out); });
  impl_->errReader = std::thread([this] { impl_->readLoop(impl_->errRead, impl_->err); });
}

WinChild::~WinChild() {
  if (WaitForSingleObject(impl_->pi.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(impl_->pi.hProcess, 99);
    WaitForSingleObject(impl_->pi.hProcess, 5000);
  }
  impl_->drain();
  impl_->outReader.join();
  impl_->errReader.join();
  CloseHandle(impl_->outRead);
  CloseHandle(impl_->errRead);
  CloseHandle(impl_->pi.hThread);
  CloseHandle(impl_->pi.hProcess);
}

unsigned long WinChild::pid() const { return impl_->pi.dwProcessId; }

std::optional<unsigned long> WinChild::Wait(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(impl_->pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(impl_->pi.hProcess, 99);
    WaitForSingleObject(impl_->pi.hProcess, 5000);
    return std::nullopt;
  }
  impl_->drain();
  DWORD code = 0;
  GetExitCodeProcess(impl_->pi.hProcess, &code);
  return code;
}

bool WinChild::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->m);
  return impl_->cv.wait_for(lock, limit,
                            [&] { return impl_->out.find(text) != std::string::npos; });
}

std::string WinChild::Stdout() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->out;
}

std::string WinChild::Stderr() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->err;
}

}  // namespace burrow::test
