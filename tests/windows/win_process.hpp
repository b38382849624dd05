#pragma once
// A child process for tests on Windows: standard output and error captured
// through pipes, the console shared with the test, so console control
// events reach it. Every wait is bounded.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace burrow::test {

class WinChild {
 public:
  // Starts `program` with `args`. A path in POSIX form ("/work/...", as the
  // Linux side of a cross build names it) is turned into its Wine drive
  // path (Z:\work\...).
  WinChild(const std::string& program, const std::vector<std::string>& args);
  ~WinChild();  // ends the child if it still runs
  WinChild(const WinChild&) = delete;
  WinChild& operator=(const WinChild&) = delete;

  unsigned long pid() const;

  // The exit status; nullopt when the child did not end in time (it is then
  // ended).
  std::optional<unsigned long> Wait(std::chrono::milliseconds limit);
  // True once standard output holds `text`; false on timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A POSIX path as Wine shows it on drive Z:; other paths unchanged.
std::string WindowsPath(const std::string& path);

}  // namespace burrow::test
