// Requests through the tunnel: the relay double sends HTTP_REQUEST, the
// client forwards to a scripted origin and answers with HTTP_RESPONSE.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "common/base64.hpp"
#include "origin_double.hpp"

namespace burrow::agent {
namespace {

using test::OriginDouble;
using test::ReceivedRequest;
using test::Reply;

// Builds a complete HTTP/1.1 answer whose length header matches the body, e.g. "fast" gives
// Content-Length: 4.
Reply textReply(const std::string& body, std::chrono::milliseconds delay = 0ms) {
  Reply r;
  r.delay = delay;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// id and path are pasted into the JSON unescaped, so callers pass JSON text: "x\\\"y" here is x\"y
// in the message and x"y once parsed.
std::string request(const std::string& id, const std::string& path) {
  return R"({"type":"HTTP_REQUEST","payload":{"requestId":")" + id +
         R"(","method":"GET","path":")" + path + R"(","headers":{"accept":"*/*"}}})";
}

// The slow request goes first, yet the fast answer and the PONG must arrive before it, so requests
// run concurrently and control messages are not queued behind them.
TEST_F(ClientTest, AnswersLeaveInTheOrderTheyFinishAndPingsAreNotHeldUp) {
  OriginDouble origin([](const ReceivedRequest& r) {
    return r.head.rfind("GET /slow ", 0) == 0 ? textReply("slow", 2s) : textReply("fast");
  });
  test::RelayDouble relay;
  Config c = config(relay.url());
  c.LocalPort = origin.port();
  start(c);
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->sendText(request("r1", "/slow")));
  ASSERT_TRUE(conn->sendText(request("r2", "/fast")));
  ASSERT_TRUE(conn->sendText(R"({"type":"PING"})"));

  // The PONG and the fast answer both come before the slow answer.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = conn->nextText(5s);
    ASSERT_TRUE(m) << "message " << i;
    got.push_back(*m);
  }
  // Position in arrival order of the first message containing part, -1 if none does.
  auto indexOf = [&](const std::string& part) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  EXPECT_LT(indexOf(R"({"type":"PONG"})"), indexOf(R"("requestId":"r1")"));
  EXPECT_LT(indexOf(R"("requestId":"r2")"), indexOf(R"("requestId":"r1")"));
  // The origin sent Content-Type first, yet the expected text lists the headers lower-cased with
  // content-length first, and the body as base64.
  EXPECT_EQ(got[static_cast<size_t>(indexOf(R"("requestId":"r2")"))],
            R"({"type":"HTTP_RESPONSE","payload":{"requestId":"r2","status":200,"headers":{"content-length":"4","content-type":"text/plain"},"body":")" +
                Base64Encode("fast") + R"("}})");

  // Waiting for the slow request's last line means the earlier log lines are already in the
  // captured text.
  ASSERT_TRUE(out.waitFor("[Proxy] ✓ 200 GET /slow\n"));
  std::string text = out.text();
  EXPECT_NE(text.find("[Proxy] → GET /slow\n"), std::string::npos);
  EXPECT_NE(text.find("[Proxy] ✓ 200 GET /fast\n"), std::string::npos);
}

// UnusedPort gives a port with no listener, so forwarding the first request fails at connect.
TEST_F(ClientTest, UnreachableLocalServerGetsA502WithJSONDetail) {
  int port = OriginDouble::UnusedPort();
  test::RelayDouble relay;
  Config c = config(relay.url());
  c.LocalPort = port;
  start(c);
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);

  // Nothing listens; then a path that cannot be a URL path, whose error
  // text holds double quotes.
  ASSERT_TRUE(conn->sendText(request("a", "/x")));
  auto first = conn->nextText(10s);
  ASSERT_TRUE(first);
  std::string notRunning = "port " + std::to_string(port) +
                           " is not running — start your local server first";
  std::string detail = R"({"error":"Local server unavailable","detail":")" + notRunning + R"("})";
  EXPECT_EQ(*first,
            R"({"type":"HTTP_RESPONSE","payload":{"requestId":"a","status":502,"headers":{"content-type":"application/json"},"body":")" +
                Base64Encode(detail) + R"("}})");
  ASSERT_TRUE(out.waitFor("[Proxy] ✗ " + notRunning + "\n"));

  // The path x"y cannot become a request line, and the resulting error text carries the double
  // quote.
  ASSERT_TRUE(conn->sendText(request("b", "x\\\"y")));
  auto second = conn->nextText(10s);
  ASSERT_TRUE(second);
  auto bodyStart = second->find(R"("body":")");
  ASSERT_NE(bodyStart, std::string::npos);
  // Skips the 8 characters of "body":" to reach the base64 text, which has no quotes, so the next
  // quote ends it.
  bodyStart += 8;
  auto decoded = Base64Decode(second->substr(bodyStart, second->find('"', bodyStart) - bodyStart));
  ASSERT_TRUE(decoded.ok());
  const std::string& json = decoded.value();
  const std::string prefix = R"({"error":"Local server unavailable","detail":")";
  EXPECT_EQ(json.rfind(prefix + "build request: ", 0), 0u) << json;
  // Every quote inside the detail is escaped: the text ends with the one
  // closing quote and brace.
  std::string inner = json.substr(prefix.size(), json.size() - prefix.size() - 2);
  EXPECT_NE(inner.find("\\\""), std::string::npos) << json;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') {
      EXPECT_EQ(inner[i - 1], '\\') << json;
    }
  }
  EXPECT_EQ(json.substr(json.size() - 2), "\"}");
}

// The forward function throws instead of answering; the client must turn that into the same 502
// body as a failed connect.
TEST_F(ClientTest, AnExceptionInARequestTaskIsAnsweredWithA502) {
  test::RelayDouble relay;
  start(config(relay.url()),
        [](HTTPRequestPayload req) -> boost::asio::awaitable<ForwardResult> {
          throw std::runtime_error("no route for " + req.Path);
          // The unreachable co_return makes the lambda a coroutine, so the exception surfaces when
          // the task is awaited rather than when it is called.
          co_return ForwardResult{};
        });
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);

  // The JSON path /\"q\" parses to /"q"; the detail must escape its quotes again.
  ASSERT_TRUE(conn->sendText(request("t", R"(/\"q\")")));
  auto answer = conn->nextText(5s);
  ASSERT_TRUE(answer);
  std::string detail =
      R"({"error":"Local server unavailable","detail":"no route for /\"q\""})";
  EXPECT_EQ(*answer,
            R"({"type":"HTTP_RESPONSE","payload":{"requestId":"t","status":502,"headers":{"content-type":"application/json"},"body":")" +
                Base64Encode(detail) + R"("}})");
  // The console line shows the raw quotes.
  ASSERT_TRUE(out.waitFor("[Proxy] ✗ no route for /\"q\"\n"));
  // The reader goes on serving the connection.
  ASSERT_TRUE(conn->sendText(R"({"type":"PING"})"));
  // A PONG after the failed task shows the connection's reader is still running.
  EXPECT_EQ(conn->nextText(5s), R"({"type":"PONG"})");
}

// The answer to a request sent on the first connection must go out on the second one, opened after
// the drop.
TEST_F(ClientTest, AnAnswerGoesOutOnTheConnectionCurrentWhenItIsReady) {
  OriginDouble origin([](const ReceivedRequest&) { return textReply("late", 2s); });
  test::RelayDouble relay;
  Config c = config(relay.url());
  c.LocalPort = origin.port();
  start(c);
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->sendText(request("old", "/")));
  // Waiting for this line ensures the origin holds the request before the connection is dropped.
  ASSERT_TRUE(out.waitFor("[Proxy] → GET /\n"));
  // The origin still has about two seconds to go, so the answer is ready only after the reconnect.
  conn->dropTcp();
  auto conn2 = goLive(relay);
  ASSERT_TRUE(conn2);
  auto answer = conn2->nextText(5s);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("requestId":"old")"), std::string::npos);
}

}  // namespace
}  // namespace burrow::agent
