#pragma once
// A child process for tests on Windows: standard output and error captured
// through pipes, the console shared with the test, so console control
// events reach it. Every wait is bounded.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace burrow::test {

struct ChildOptions {
  // Set on top of the test's own environment; an empty value removes the
  // variable.
  std::map<std::string, std::string> env;
  // The child's current folder; the test's own when empty.
  std::string workDir;
};

class WinChild {
 public:
  // Starts `program` with `args`. A path in POSIX form ("/work/...", as the
  // Linux side of a cross build names it) is turned into the path of the
  // Wine drive that maps it.
  WinChild(const std::string& program, const std::vector<std::string>& args,
           const ChildOptions& options = {});
  ~WinChild();  // ends the child if it still runs
  WinChild(const WinChild&) = delete;
  WinChild& operator=(const WinChild&) = delete;

  unsigned long pid() const;

  // The exit status, once the child ended and all it wrote was read (so
  // Stdout() and Stderr() are complete); nullopt when the child did not end
  // in time (it is then ended).
  std::optional<unsigned long> Wait(std::chrono::milliseconds limit);
  // True once standard output holds `text`; false on timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A POSIX path as Wine names it on the drive that maps it (Wine takes a path
// that starts with "/" for a Unix path when a drive maps it); other paths
// unchanged.
std::string WindowsPath(const std::string& path);

}  // namespace burrow::test
