// Forward against a real HTTP server: Python's http.server serving a
// temporary folder on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "origin_double.hpp"
#include "forward_test_support.hpp"

extern char** environ;

namespace burrow::agent {
namespace {

using namespace std::chrono_literals;
using testing::Decoded;
using testing::Request;
using testing::RunForward;

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class PythonHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not installed";
    dir = std::filesystem::temp_directory_path() / ("burrow-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "hello.txt") << "hello from disk\n";
    port = burrow::test::OriginDouble::UnusedPort();
    const std::string portText = std::to_string(port);
    const std::string dirText = dir.string();
    const char* argv[] = {"/usr/bin/python3", "-m",          "http.server",   portText.c_str(), "--bind",
                          "127.0.0.1",        "--directory", dirText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepts(port)) << "http.server did not start";
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  boost::asio::io_context io;
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;
};

TEST_F(PythonHttpServer, ServesFilesMissesAndHeads) {
  LocalProxy proxy(io.get_executor(), port);

  const ForwardResult file = RunForward(io, proxy, Request("GET", "/hello.txt?v=1"));
  ASSERT_FALSE(file.error) << file.error->message;
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(Decoded(file.body), "hello from disk\n");
  EXPECT_EQ(file.headers.at("content-length"), "16");
  EXPECT_EQ(file.headers.count("connection"), 0u);

  const ForwardResult missing = RunForward(io, proxy, Request("GET", "/no%20such"));
  ASSERT_FALSE(missing.error) << missing.error->message;
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body);

  const ForwardResult head = RunForward(io, proxy, Request("HEAD", "/hello.txt"));
  ASSERT_FALSE(head.error) << head.error->message;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "16");
  EXPECT_FALSE(head.body);

  const ForwardResult dirList = RunForward(io, proxy, Request("GET", ""));
  ASSERT_FALSE(dirList.error) << dirList.error->message;
  EXPECT_EQ(dirList.status, 200);
  EXPECT_NE(Decoded(dirList.body).find("hello.txt"), std::string::npos);
}

}  // namespace
}  // namespace burrow::agent
