#pragma once
// Runs a program as a child process with its standard output and error
// captured, for tests of what only a real process shows: console bytes,
// signals and the exit status. POSIX only.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace burrow::test {

class ChildProcess {
 public:
  // Starts `program` with `args` (without the program name); `env` entries
  // are added to (or override) the test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs

  void Signal(int sig);
  int Pid() const;

  // Waits for the exit status; nullopt when the child did not end in time
  // (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Waits until standard output holds `text`; false on timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs to completion with a time limit; returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace burrow::test
