/*
 * Starts the agent as a forked child and reads its figures from /proc. The constructor forks and
 * execs; Stop() sends SIGTERM, polls running() until the child is reaped, then falls back to
 * SIGKILL. running() and Stop() share reaped_, so a child is waited for only once. CpuSeconds()
 * and StatusKiB() reread /proc/<pid> on each call, and OwnCpuSeconds() uses getrusage for this
 * process.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace burrow::bench {

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& logPath) {
  const std::string log = logPath.empty() ? "/dev/null" : logPath;
  // argv holds pointers into binary and args, built before the fork; execv needs the closing
  // nullptr.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork so the child can tell whether the parent that started it is still there.
  const pid_t parent = getpid();
  pid_ = fork();
  // The parent gets the child's pid, or -1 when fork fails, and returns here either way.
  if (pid_ != 0) return;
  // The child: dies with the bench, writes to the log.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal would ever come; the parent pid
  // having changed shows this.
  if (getppid() != parent) _exit(127);
  // If the log cannot be opened, the child keeps the outputs it inherited.
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  execv(binary.c_str(), argv.data());
  // Reached only when execv fails; stderr already points at the log. _exit skips the exit handlers
  // and stdio buffers copied from the parent.
  std::fprintf(stderr, "agent_load: cannot run %s: %s\n", binary.c_str(), std::strerror(errno));
  _exit(127);
}

AgentProcess::~AgentProcess() { Stop(); }

bool AgentProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child still runs; after reaping, the pid may belong to another
  // process, so reaped_ ends all later waits.
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void AgentProcess::Stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  // Polls every 20 ms for up to 5 s before the SIGKILL.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

double AgentProcess::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: count fields after its closing ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips ") ", so field 0 here is the state; i == 11 and i == 12 are utime and stime.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; i <= 12 && fields >> field; ++i) {
    if (i == 11) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 12) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long AgentProcess::StatusKiB(const char* field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // strtol skips the spaces after the colon and stops before " kB".
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // 1 s and 500000 us give 1.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace burrow::bench
