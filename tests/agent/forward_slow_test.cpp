// The real 25-second limit, with nothing shortened. Each case takes about
// 25 s; ctest runs them under the label "slow".
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "origin_double.hpp"
#include "forward_test_support.hpp"

namespace burrow::agent {
namespace {

using namespace std::chrono_literals;
using burrow::test::OriginDouble;
using burrow::test::ReceivedRequest;
using burrow::test::Reply;
using testing::Request;
using testing::RunForward;

TEST(ForwardSlow, HeadAfterThirtySecondsTimesOutAtTwentyFive) {
  boost::asio::io_context io;
  OriginDouble origin([](const ReceivedRequest&) {
    Reply r;
    r.delay = 30s;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  const auto start = std::chrono::steady_clock::now();
  const ForwardResult res = RunForward(io, proxy, Request("GET", "/late"), 40s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message, "local server timed out after 25s");
  EXPECT_GE(took, 24s);  // the limit did not run out early
}

TEST(ForwardSlow, BodyTrickledPastTwentyFiveSecondsFailsReading) {
  boost::asio::io_context io;
  OriginDouble origin([](const ReceivedRequest&) {
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n";
    r.trickle = std::string(60, 'x');
    r.trickleGap = 500ms;  // 30 s for the whole body
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  const ForwardResult res = RunForward(io, proxy, Request("GET", "/trickle"), 40s);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message.rfind("read response: ", 0), 0u) << res.error->message;
}

}  // namespace
}  // namespace burrow::agent
