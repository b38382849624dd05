#include <windows.h>

#include "win_process.hpp"

#include <condition_variable>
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

}  // namespace

std::string WindowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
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

  void readLoop(HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> g(m);
      into.append(buf, n);
      cv.notify_all();
    }
  }
};

WinChild::WinChild(const std::string& program, const std::vector<std::string>& args)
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

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  BOOL ok = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &impl_->pi);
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
  // The pipes end with the process, and with them the readers.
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
