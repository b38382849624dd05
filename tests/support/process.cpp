/*
 * Starts a program with posix_spawn, with its stdout and stderr on two pipes. A reader thread
 * drains both pipes into strings under a mutex and notifies a condition variable on every append,
 * and WaitForOutput waits on that variable. Wait polls waitpid and records the status, or kills
 * and reaps the child at the deadline; either way it then joins the reader, which ends once both
 * pipes report end of file. The destructor kills and reaps a child whose exit Wait has not seen.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace burrow::test {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::thread reader;
  mutable std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  bool exited = false;
  // The exit code, or 128 plus the signal number when a signal ended the child; -1 until Wait sees
  // an exit.
  int status = -1;

  void readLoop() {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      // No timeout: the loop ends only when both pipes have closed, or when poll fails with an
      // error other than EINTR.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& f : fds) {
        // POLLHUP without POLLIN still leads to a read, which returns 0 and closes the pipe. poll
        // ignores the negative fd left behind, so a closed pipe drops out.
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(f.fd);
          f.fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> g(m);
        (f.fd == outFd ? out : err).append(buf, static_cast<size_t>(n));
        cv.notify_all();
      }
    }
  }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  int outPipe[2], errPipe[2];
  // Close-on-exec, so that a child started by another thread meanwhile does
  // not inherit these ends and keep this child's output open after it ends.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // argv[0] is the program path. argStore owns the strings that argv points into, so it must stay
  // alive across posix_spawn.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Copies the parent's environment, then lets `env` override it. Entries without '=' are dropped,
  // and the map leaves one value per name in sorted order.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStore;
  for (auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child the write ends become fds 1 and 2; the copies made by dup2 do not carry
  // close-on-exec, while the original pipe fds do.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  // The child starts with default signal dispositions and an empty mask,
  // whatever the test runner set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Resets every signal to its default and clears the mask in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns an error number rather than setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&impl_->pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  impl_->outFd = outPipe[0];
  impl_->errFd = errPipe[0];
  // Started only after both read fds are stored.
  impl_->reader = std::thread([this] { impl_->readLoop(); });
}

ChildProcess::~ChildProcess() {
  // Skipped after Wait, including after a timeout, because Wait has already reaped the child.
  if (!impl_->exited && impl_->pid > 0) {
    ::kill(impl_->pid, SIGKILL);
    int st;
    ::waitpid(impl_->pid, &st, 0);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
}

void ChildProcess::Signal(int sig) { ::kill(impl_->pid, sig); }
int ChildProcess::Pid() const { return impl_->pid; }

// Polls waitpid without blocking every 10 ms so the deadline can be kept. A child ended by signal
// 15 gives 143.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->exited) {
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->exited = true;
      impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // On timeout the child is killed and reaped, and exited is set so the destructor does not kill
    // it again; status stays -1.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &st, 0);
      impl_->exited = true;
      if (impl_->reader.joinable()) impl_->reader.join();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  return impl_->status;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(impl_->m);
  // The predicate is checked first, so text already captured returns true at once. Only stdout is
  // searched.
  return impl_->cv.wait_for(g, limit,
                            [&] { return impl_->out.find(text) != std::string::npos; });
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->out;
}
std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->err;
}

RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  ChildProcess p(program, args);
  auto st = p.Wait(limit);
  // A timeout shows as status -1.
  return RunResult{st.value_or(-1), p.Stdout(), p.Stderr()};
}

}  // namespace burrow::test
