#pragma once
// The agent under load as a child process (Linux): started with its output
// in a log file and a parent-death signal, so it never outlives the bench,
// and read from /proc for its CPU time and resident memory.
#include <sys/types.h>

#include <string>
#include <vector>

namespace burrow::bench {

class AgentProcess {
 public:
  // Runs `binary args...`, stdout and stderr appended to logPath
  // (/dev/null when empty). pid() is -1 when the start failed.
  AgentProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& logPath);
  // Stop(): SIGTERM, then SIGKILL after 5 s.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void Stop();

  // utime + stime in seconds; negative when /proc could not be read.
  double CpuSeconds() const;
  // A "Vm..." line of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when
  // absent.
  long StatusKiB(const char* field) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// This process's own user + system CPU time in seconds.
double OwnCpuSeconds();

}  // namespace burrow::bench
