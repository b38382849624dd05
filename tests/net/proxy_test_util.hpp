#pragma once
// Helpers of the proxy tests: a bounded run of one coroutine, a loopback
// echo server, the port of a listener that is gone, and real tinyproxy and
// dante servers started on loopback for one test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace burrow::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Runs main on io until it finishes, for at most bound. nullopt when it did
// not finish in time; an exception from main is thrown again here.
template <class T>
std::optional<T> RunBounded(asio::io_context& io, asio::awaitable<T> main,
                            std::chrono::seconds bound = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(main), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
    io.stop();
  });
  io.run_for(bound);
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "the test's coroutine did not finish within " << bound.count() << " s";
  return result;
}

// Echoes every byte back on every connection, on 127.0.0.1.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io,
                      asio::ip::address address = asio::ip::address_v4::loopback())
      : acceptor(io, tcp::endpoint(address, 0)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket) {
    char data[1024];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), useTuple);
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(data, n), useTuple);
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor;
};

// Writes text and reads back as many bytes; what came back, or the error.
inline asio::awaitable<std::string> RoundTrip(tcp::socket& socket, std::string text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), useTuple);
  if (ec) co_return "write failed: " + ec.message();
  std::string back(text.size(), '\0');
  auto [rec, m] = co_await asio::async_read(socket, asio::buffer(back), useTuple);
  if (rec) co_return "read failed: " + rec.message();
  co_return back;
}

// A loopback port on which nothing listens (it did a moment ago).
inline std::uint16_t ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------
// Real proxy servers. Each runs under `unshare -m` through
// tests/support/proxies/in_private_mounts.sh, with a hosts file the test
// gives, so the names the proxy resolves are the test's own and no lookup
// leaves the machine.

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::optional<std::string> FindSystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool LoopbackListening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process in a process group of its own, so that it and every
// helper it forks are stopped together by the group's id.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() { Stop(); }

  // Starts argv with stdout and stderr in logPath; false and why when it
  // cannot.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& logPath,
             std::string& why) {
    // Helpers that outlive the server come back to us and are reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      why = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
      pid_ = -1;
      return false;
    }
    group_ = pid_;
    return true;
  }

  // The exit status once the process has ended, polled for at most bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (::kill(-group_, 0) != 0 && errno == ESRCH) group_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // SIGTERM to the whole group, SIGKILL after 5 s; every member reaped.
  void Stop() {
    if (group_ <= 0) return;
    ::kill(-group_, SIGTERM);
    auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto giveUpAt = killAt + std::chrono::seconds(5);
    bool killed = false;
    for (;;) {
      int status = 0;
      while (::waitpid(-group_, &status, WNOHANG) > 0) {
      }
      if (::kill(-group_, 0) != 0 && errno == ESRCH) break;
      auto now = std::chrono::steady_clock::now();
      if (!killed && now >= killAt) {
        ::kill(-group_, SIGKILL);
        killed = true;
      }
      if (now >= giveUpAt) {
        ADD_FAILURE() << "process group " << group_ << " did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    group_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// tinyproxy (HTTP CONNECT, Basic authentication) or dante (SOCKS5, user
// name and password against the system's password files, which get a
// private copy with the test user) on a loopback port, with its
// configuration in a temporary folder; stopped and cleaned up when it goes.
//
//   RealProxy proxy(RealProxy::Kind::tinyproxy, true, hosts, supportDir);
//   auto started = proxy.Start();
//   if (started.skip) GTEST_SKIP() << started.why;
//   ASSERT_TRUE(started.ok) << started.why;
//   ... proxy.URL(RealProxy::kUser, RealProxy::kPassword) ...
class RealProxy {
 public:
  enum class Kind { tinyproxy, dante };
  static constexpr const char* kUser = "burrowtest";
  static constexpr const char* kPassword = "burrow-pass-1";  // test_user.shadow's

  struct Started {
    bool ok = false;
    bool skip = false;  // this machine cannot run it: not a fault
    std::string why;
  };

  // hosts: the server's /etc/hosts. supportDir: tests/support/proxies.
  RealProxy(Kind kind, bool withAuth, std::string hosts, std::string supportDir)
      : kind_(kind), withAuth_(withAuth), hosts_(std::move(hosts)),
        supportDir_(std::move(supportDir)) {}
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;
  ~RealProxy() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const char* Name() const { return kind_ == Kind::tinyproxy ? "tinyproxy" : "dante"; }
  std::uint16_t Port() const { return port_; }

  Started Start() {
    if (::geteuid() != 0) {
      return skip("needs root: the proxy runs in a private mount namespace with its own hosts file");
    }
    const char* programName = kind_ == Kind::tinyproxy ? "tinyproxy" : "danted";
    auto program = FindSystemProgram(programName);
    if (!program) {
      return skip(std::string(programName) + " is not installed (Debian package " +
                  (kind_ == Kind::tinyproxy ? "tinyproxy" : "dante-server") + ")");
    }
    auto unshare = FindSystemProgram("unshare");
    if (!unshare) return skip("unshare (util-linux) is not installed");

    char pattern[] = "/tmp/burrow-proxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);  // the server drops to "nobody" after it starts
    WriteWholeFile(dir_ / "hosts", hosts_);
    WriteWholeFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\n");
    if (kind_ == Kind::dante && withAuth_) {
      WriteWholeFile(dir_ / "passwd",
                     ReadWholeFile("/etc/passwd") + ReadWholeFile(supportDir_ + "/test_user.passwd"));
      WriteWholeFile(dir_ / "shadow",
                     ReadWholeFile("/etc/shadow") + ReadWholeFile(supportDir_ + "/test_user.shadow"));
      ::chmod((dir_ / "shadow").c_str(), 0600);
    }
    std::vector<std::string> argv = {*unshare, "-m", "/bin/sh",
                                     supportDir_ + "/in_private_mounts.sh", dir_.string()};
    // A trial run tells "this machine cannot do it" from "the server failed".
    {
      ChildGroup probe;
      std::vector<std::string> probeArgv = argv;
      probeArgv.push_back("true");
      std::string why;
      if (!probe.Start(probeArgv, dir_ / "probe.out", why)) return fail(why);
      if (probe.WaitExit(std::chrono::seconds(10)) != 0) {
        return skip("cannot bind-mount files in a private mount namespace here: " +
                    ReadWholeFile(dir_ / "probe.out"));
      }
    }

    port_ = ClosedPort();
    if (kind_ == Kind::tinyproxy) {
      std::string auth = withAuth_ ? std::string("BasicAuth ") + kUser + " " + kPassword : "";
      WriteWholeFile(dir_ / "tinyproxy.conf", config("tinyproxy.conf.in", "@AUTH@", auth));
      for (auto a : {*program, std::string("-d"), std::string("-c"), (dir_ / "tinyproxy.conf").string()})
        argv.push_back(a);
    } else {
      WriteWholeFile(dir_ / "danted.conf",
                     config("danted.conf.in", "@METHOD@", withAuth_ ? "username" : "none"));
      for (auto a : {*program, std::string("-f"), (dir_ / "danted.conf").string(), std::string("-p"),
                     (dir_ / "danted.pid").string()})
        argv.push_back(a);
    }
    std::string why;
    if (!server_.Start(argv, dir_ / "server.out", why)) return fail(why);
    for (int attempt = 0; attempt < 200 && !LoopbackListening(port_); ++attempt) {
      if (!server_.Running()) return fail(std::string(Name()) + " ended early:\n" + Logs());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!LoopbackListening(port_)) {
      return fail(std::string(Name()) + " does not listen on " + std::to_string(port_) + ":\n" +
                  Logs());
    }
    Started started;
    started.ok = true;
    return started;
  }

  void Stop() { server_.Stop(); }

  // "http://" or "socks5://", the credentials that are given, 127.0.0.1:port.
  std::string URL(const std::optional<std::string>& user = std::nullopt,
                  const std::optional<std::string>& password = std::nullopt) const {
    std::string credentials;
    if (user) credentials = *user + (password ? ":" + *password : "") + "@";
    return std::string(kind_ == Kind::tinyproxy ? "http" : "socks5") + "://" + credentials +
           "127.0.0.1:" + std::to_string(port_);
  }

  // The server's output and log file, for failure messages.
  std::string Logs() const {
    if (dir_.empty()) return "";
    return ReadWholeFile(dir_ / "server.out") +
           ReadWholeFile(dir_ / (kind_ == Kind::tinyproxy ? "tinyproxy.log" : "danted.log"));
  }

 private:
  static Started skip(std::string why) { return Started{false, true, std::move(why)}; }
  static Started fail(std::string why) { return Started{false, false, std::move(why)}; }

  std::string config(const std::string& templateName, const std::string& key,
                     const std::string& value) const {
    std::string text = ReadWholeFile(supportDir_ + "/" + templateName);
    auto replace = [&text](const std::string& from, const std::string& to) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    };
    replace("@PORT@", std::to_string(port_));
    replace("@DIR@", dir_.string());
    replace(key, value);
    return text;
  }

  Kind kind_;
  bool withAuth_;
  std::string hosts_;
  std::string supportDir_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  ChildGroup server_;
};

}  // namespace burrow::net::testing
