// Console output gathered per turn of the event loop: what each write holds,
// seen through the test sinks (one sink call per write).
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace burrow::console {
namespace {

namespace asio = boost::asio;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinksForTesting([this](std::string_view t) { writes.emplace_back("out:" + std::string(t)); },
                       [this](std::string_view t) { writes.emplace_back("err:" + std::string(t)); });
  }
  void TearDown() override { SetSinksForTesting({}, {}); }

  std::vector<std::string> writes;
};

TEST_F(ConsoleTest, WithoutBatchingEachTextIsWrittenAtOnce) {
  Out("a\n");
  Out("b\n");
  Err("c\n");
  EXPECT_EQ(writes, (std::vector<std::string>{"out:a\n", "out:b\n", "err:c\n"}));
}

TEST_F(ConsoleTest, LinesOfOneTurnGoOutInOneWriteInOrder) {
  asio::io_context io;
  Batching batching(io.get_executor());
  // Three handlers ready at once make one turn; the line one of them posts
  // for later lands in the next.
  asio::post(io, [&] { Out("one\n"); });
  asio::post(io, [&] {
    Out("two\n");
    Out("three\n");
    asio::post(io, [] { Out("later\n"); });
  });
  asio::post(io, [&] { Out("four\n"); });
  EXPECT_TRUE(writes.empty());
  io.run();
  EXPECT_EQ(writes, (std::vector<std::string>{"out:one\ntwo\nthree\nfour\n", "out:later\n"}));
}

TEST_F(ConsoleTest, NothingIsHeldBackOnceTheLoopWouldWait) {
  asio::io_context io;
  Batching batching(io.get_executor());
  asio::steady_timer later(io, std::chrono::hours(1));
  asio::post(io, [&] {
    Out("waiting\n");
    later.async_wait([](boost::system::error_code) {});
  });
  io.poll();  // runs what is ready and returns where run() would wait
  EXPECT_EQ(writes, (std::vector<std::string>{"out:waiting\n"}));
  later.cancel();
  io.run();
}

TEST_F(ConsoleTest, ErrorTextsAndTheEndOfBatchingWriteWhatIsGathered) {
  asio::io_context io;
  {
    Batching batching(io.get_executor());
    // The loop never runs here, so the flush Out posts never runs either,
    // as when a process ends right after its loop stopped.
    Out("before\n");
    Err("problem\n");  // stdout's line first: the streams keep their order
    Out("last\n");
    EXPECT_EQ(writes, (std::vector<std::string>{"out:before\n", "err:problem\n"}));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"out:before\n", "err:problem\n", "out:last\n"}));
  Out("after\n");  // batching over: at once again
  EXPECT_EQ(writes.back(), "out:after\n");
}

TEST_F(ConsoleTest, ALargeTurnIsWrittenInBoundedPieces) {
  asio::io_context io;
  Batching batching(io.get_executor());
  const std::string line(1000, 'x');
  asio::post(io, [&] {
    for (int i = 0; i < 200; ++i) Out(line);
  });
  io.run();
  std::string all;
  for (const auto& w : writes) {
    EXPECT_LE(w.size(), 4 + 64 * 1024 + line.size());
    all += w.substr(4);
  }
  EXPECT_GT(writes.size(), 1u);
  EXPECT_EQ(all, [&] {
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += line;
    return expected;
  }());
}

}  // namespace
}  // namespace burrow::console
