// The WebSocket connection against the relay double on loopback. The agent
// side runs on an io_context thread of its own; the test thread drives the
// relay double and waits, always with a bound, for the agent's results.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "relay_double.hpp"
#include "test_ca.hpp"

namespace burrow::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RelayConnection;
using test::RelayDouble;
using test::UpgradeAnswer;
using test::WsFrame;
using Conn = std::shared_ptr<WsConnection>;

// Every wait on the test thread is capped by this bound, so an agent that hangs fails its test
// instead of hanging the whole run.
constexpr auto kBound = 10s;

// The agent's io_context on its own thread.
class AgentLoop {
 public:
  // Members start in declaration order (io_, work_, thread_), so the work guard exists before the
  // thread calls run(); without it run() would return at once on an empty queue and the thread
  // would end.
  AgentLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Releasing the guard and stopping io_ makes run() return even with handlers still queued; the
  // join has to come before the members are destroyed, because the thread uses io_ until then.
  ~AgentLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a coroutine on the agent's thread; its result comes through the
  // future.
  template <class T, class F>
  std::future<T> Start(F make) {
    // The promise is shared with the coroutine because the coroutine can outlive this call; the
    // future goes back to the test thread, which is the only one that waits on it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [make, promise]() -> asio::awaitable<void> { promise->set_value(co_await make()); },
        asio::detached);
    return future;
  }

  // Waits for a started coroutine, at most kBound.
  template <class T>
  static std::optional<T> Wait(std::future<T>& future) {
    // On a timeout the future is left as it is and the coroutine keeps running on the agent's
    // thread; get() is called only once the value is ready, so it never blocks.
    if (future.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Start followed by Wait: nullopt means the coroutine did not finish within kBound, not that it
  // failed.
  template <class T, class F>
  std::optional<T> Run(F make) {
    auto future = Start<T>(make);
    return Wait(future);
  }

  // Runs f on the agent's thread and waits for it.
  void Do(std::function<void()> f) {
    // Blocks the test thread until f has run on the agent's thread, so the agent's objects are
    // touched from that thread only; the result of wait_for is not checked.
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait_for(kBound);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Each helper runs one agent-side operation through the loop and turns a timeout into an Error, so
// a test sees a single Result whether the operation failed or hung.
class WebSocketTest : public ::testing::Test {
 protected:
  // Dial runs on the agent's executor; a dial that takes longer than kBound comes back as the
  // error "dial did not finish".
  Result<Conn> DialUrl(const std::string& url) {
    auto r = loop.Run<Result<Conn>>([this, url] { return Dial(loop.executor(), url); });
    if (!r) return Error("dial did not finish");
    return *r;
  }

  // Dials the relay and returns both ends of the new connection.
  std::pair<Conn, std::shared_ptr<RelayConnection>> Open(RelayDouble& relay) {
    auto dialed = DialUrl(relay.url());
    EXPECT_TRUE(dialed.ok()) << (dialed.ok() ? "" : dialed.error().message);
    auto peer = relay.waitConnection(kBound);
    EXPECT_NE(peer, nullptr);
    return {dialed.ok() ? dialed.value() : nullptr, peer};
  }

  // Returns the future rather than waiting, so the test thread can act on the relay while the read
  // is still pending.
  std::future<Result<std::string>> StartRead(const Conn& conn) {
    return loop.Start<Result<std::string>>([conn] { return conn->ReadMessage(); });
  }

  Result<std::string> Read(const Conn& conn) {
    auto r = loop.Run<Result<std::string>>([conn] { return conn->ReadMessage(); });
    if (!r) return Error("read did not finish");
    return *r;
  }

  // The views are built inside the coroutine over its own copy of pieces; the pieces form one text
  // message, and an empty MaybeError means the write succeeded.
  MaybeError Write(const Conn& conn, std::vector<std::string> pieces) {
    auto r = loop.Run<MaybeError>([conn, pieces]() -> asio::awaitable<MaybeError> {
      std::vector<std::string_view> views(pieces.begin(), pieces.end());
      co_return co_await conn->WriteText(views);
    });
    if (!r) return Error("write did not finish");
    return *r;
  }

  MaybeError WriteClose(const Conn& conn, std::string payload) {
    auto r = loop.Run<MaybeError>([conn, payload]() -> asio::awaitable<MaybeError> {
      co_return co_await conn->WriteClose(payload);
    });
    if (!r) return Error("close write did not finish");
    return *r;
  }

  AgentLoop loop;
};

std::string Header(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(WebSocketTest, UpgradeRequestAndRoundTrip) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);

  std::string head = peer->request();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /tunnel HTTP/1.1");
  // Exactly these headers, in this order.
  std::vector<std::string> names;
  // Walks the header lines from the one after the request line up to the empty line that ends the
  // head; each name is the text before the line's first colon, so the head must end with CRLF
  // CRLF.
  for (std::size_t at = head.find("\r\n") + 2; head.compare(at, 2, "\r\n") != 0;
       at = head.find("\r\n", at) + 2) {
    names.push_back(head.substr(at, head.find(':', at) - at));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Connection", "Upgrade",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(Header(head, "Host"), "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(Header(head, "Connection"), "Upgrade");
  EXPECT_EQ(Header(head, "Upgrade"), "websocket");
  EXPECT_EQ(Header(head, "Sec-WebSocket-Version"), "13");
  // The key is 16 random bytes in base64, which always comes to 24 characters.
  EXPECT_EQ(Header(head, "Sec-WebSocket-Key").size(), 24u);

  // EXPECT_FALSE on a MaybeError: no error means the frame went out.
  EXPECT_FALSE(Write(conn, {"hello"}));
  auto frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 1);
  EXPECT_TRUE(frame->fin);
  // Frames from the client side must be masked.
  EXPECT_TRUE(frame->masked);
  EXPECT_EQ(frame->payload, "hello");

  ASSERT_TRUE(peer->sendText("hi there"));
  auto read = Read(conn);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), "hi there");
}

TEST_F(WebSocketTest, EachDialSendsANewKey) {
  RelayDouble relay;
  auto [a, peerA] = Open(relay);
  auto [b, peerB] = Open(relay);
  ASSERT_TRUE(peerA && peerB);
  EXPECT_NE(Header(peerA->request(), "Sec-WebSocket-Key"), Header(peerB->request(), "Sec-WebSocket-Key"));
}

// 3000 + 1096 = 4096 fill the first frame exactly, across a piece boundary, and the one byte of c
// goes into a final continuation frame (opcode 0).
TEST_F(WebSocketTest, LongTextLeavesIn4096ByteFramesWithFreshMasks) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);

  // 4097 bytes spread over pieces that do not line up with the frames.
  std::string a(3000, 'a'), b(1096, 'b'), c = "c";
  EXPECT_FALSE(Write(conn, {a, b, c}));
  auto first = peer->nextFrame();
  auto second = peer->nextFrame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->opcode, 1);
  EXPECT_FALSE(first->fin);
  EXPECT_EQ(first->payload, a + b);
  EXPECT_EQ(second->opcode, 0);
  EXPECT_TRUE(second->fin);
  EXPECT_EQ(second->payload, "c");
  EXPECT_TRUE(first->masked && second->masked);
  // Each frame draws its own mask key.
  EXPECT_NE(first->maskKey, second->maskKey);
  EXPECT_EQ(peer->nextText(), a + b + c);

  // Exactly 4096 bytes fit one final frame, with no empty continuation frame after it.
  EXPECT_FALSE(Write(conn, {std::string(4096, 'x')}));
  auto whole = peer->nextFrame();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->fin);
  EXPECT_EQ(whole->payload.size(), 4096u);
}

// The read is already pending when the ping arrives: the agent answers it and the read keeps
// waiting for a data message.
TEST_F(WebSocketTest, PingIsAnsweredWithTheSameDataWhileReading) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);

  auto pending = StartRead(conn);
  ASSERT_TRUE(peer->sendPing("abc"));
  auto pong = peer->nextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_TRUE(pong->fin && pong->masked);
  EXPECT_EQ(pong->payload, "abc");

  ASSERT_TRUE(peer->sendText("after"));
  auto read = AgentLoop::Wait(pending);
  ASSERT_TRUE(read && read->ok());
  EXPECT_EQ(read->value(), "after");
}

TEST_F(WebSocketTest, ReadsFragmentedBinaryAndLargeMessages) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);

  // A ping placed between the fragments of a text message is answered, while the read still
  // returns only the reassembled text "Hello world".
  ASSERT_TRUE(peer->sendRaw(RelayConnection::Frame(1, false, "Hel") +
                            RelayConnection::Frame(9, true, "mid") +
                            RelayConnection::Frame(0, false, "lo ") +
                            RelayConnection::Frame(0, true, "world")));
  auto read = Read(conn);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), "Hello world");
  auto pong = peer->nextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "mid");

  // Binary, and not UTF-8: passed on as it is.
  const std::string binary("\xff\xfe\x00{", 4);
  ASSERT_TRUE(peer->sendBinary(binary));
  read = Read(conn);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), binary);

  // 3 MiB + 7 = 3145735 bytes. The read starts first, so the agent drains the socket while the
  // relay is still writing more than the TCP buffers hold.
  std::string large(3 * 1024 * 1024 + 7, 'L');
  auto pending = StartRead(conn);
  ASSERT_TRUE(peer->sendText(large));
  auto big = AgentLoop::Wait(pending);
  ASSERT_TRUE(big && big->ok());
  EXPECT_EQ(big->value(), large);
}

// The early frames can arrive in the same TCP read as the upgrade answer; the bytes after the
// answer's header must be kept for the first reads.
TEST_F(WebSocketTest, FramesRightBehindTheUpgradeAnswerAreKept) {
  RelayDouble relay;
  relay.setEarlyBytes(RelayConnection::Frame(1, true, "early") + RelayConnection::Frame(1, true, "bird"));
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto first = Read(conn);
  auto second = Read(conn);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), "early");
  EXPECT_EQ(second.value(), "bird");
}

TEST_F(WebSocketTest, RelayCloseIsAnsweredWithItsStatusAndEndsReading) {
  struct Case {
    std::function<bool(RelayConnection&)> send;
    std::string answer;  // payload of the agent's close frame
    std::string text;
    int code;
  };
  // The answer is the relay's status in two bytes, high byte first: 4000 = 0x0FA0. A close with no
  // status is answered with an empty payload, while the read reports 1005.
  const Case cases[] = {
      {[](RelayConnection& p) { return p.sendClose(1000, "done here"); }, "\x03\xe8",
       "websocket: close 1000 (normal): done here", 1000},
      {[](RelayConnection& p) { return p.sendClose(1001, ""); }, "\x03\xe9",
       "websocket: close 1001 (going away)", 1001},
      {[](RelayConnection& p) { return p.sendClose(4000, "bye"); }, "\x0f\xa0",
       "websocket: close 4000: bye", 4000},
      {[](RelayConnection& p) { return p.sendClose(1011, "oops"); }, "\x03\xf3",
       "websocket: close 1011 (internal server error): oops", 1011},
      {[](RelayConnection& p) { return p.sendCloseNoStatus(); }, "", "websocket: close 1005 (no status)",
       1005},
  };
  // One relay for every case; each Open makes a fresh connection to it.
  RelayDouble relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [conn, peer] = Open(relay);
    ASSERT_TRUE(conn && peer);
    ASSERT_TRUE(c.send(*peer));
    auto read = Read(conn);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.text);
    EXPECT_EQ(read.error().closeCode, c.code);

    auto answer = peer->nextFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(answer->fin && answer->masked);
    EXPECT_EQ(answer->payload, c.answer);

    // Reading stays ended, and nothing may follow the answered close.
    EXPECT_EQ(Read(conn).error().message, c.text);
    auto write = Write(conn, {"late"});
    ASSERT_TRUE(write);
    EXPECT_EQ(write->message, "websocket: close sent");
  }
}

// The TCP connection ends with no close frame, which the read reports as 1006.
TEST_F(WebSocketTest, DroppedTcpReadsAsAbnormalClosure) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto pending = StartRead(conn);
  peer->dropTcp();
  auto read = AgentLoop::Wait(pending);
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().message, "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(WebSocketTest, ViolationIsAnsweredWith1002AndTheText) {
  // Each case is raw frame bytes and the violation text expected for it. The last case breaks
  // several rules at once, and the text lists every one of them, joined in this order.
  const std::pair<std::string, std::string> cases[] = {
      {RelayConnection::Frame(0x81, "masked", 0x01020304u), "bad MASK"},
      {RelayConnection::Frame(0xC1, "x"), "RSV1 set"},
      {RelayConnection::Frame(0x83, ""), "bad opcode 3"},
      {RelayConnection::Frame(0x09, "p"), "FIN not set on control"},
      {RelayConnection::Frame(0x80, "x"), "continuation after FIN"},
      {RelayConnection::Frame(0x01, "a") + RelayConnection::Frame(0x81, "b"), "data before FIN"},
      {RelayConnection::Frame(0x89, std::string(126, 'p')), "len > 125 for control"},
      {RelayConnection::Frame(8, true, std::string("\x03\xec", 2)), "bad close code 1004"},
      {RelayConnection::Frame(8, true, std::string("\x03\xe8\xff", 3)),
       "invalid utf8 payload in close frame"},
      {RelayConnection::Frame(0xF3, "", 0x01020304u), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
  };
  RelayDouble relay;
  for (const auto& [bytes, violation] : cases) {
    SCOPED_TRACE(violation);
    auto [conn, peer] = Open(relay);
    ASSERT_TRUE(conn && peer);
    ASSERT_TRUE(peer->sendRaw(bytes));
    auto read = Read(conn);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "websocket: " + violation);
    // closeCode stays 0 because the relay sent no close; the agent closes with status 1002
    // (0x03EA) and the violation text as its reason.
    EXPECT_EQ(read.error().closeCode, 0);

    auto close = peer->nextFrame(8, kBound);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, "\x03\xea" + violation);
    EXPECT_EQ(Write(conn, {"late"})->message, "websocket: close sent");
  }
}

// After the agent's own close frame, later writes and closes fail, and the relay's answering close
// is not answered again.
TEST_F(WebSocketTest, WriteCloseSendsOneFrameThenWritesFail) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  // Two status bytes followed by the reason text, 10 bytes in all.
  const std::string stop("\x03\xe8stopping", 10);
  EXPECT_FALSE(WriteClose(conn, stop));
  auto frame = peer->nextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  EXPECT_TRUE(frame->fin && frame->masked);
  EXPECT_EQ(frame->payload, stop);

  EXPECT_EQ(Write(conn, {"more"})->message, "websocket: close sent");
  EXPECT_EQ(WriteClose(conn, stop)->message, "websocket: close sent");

  // The relay's answering close ends reading but is not answered again.
  ASSERT_TRUE(peer->sendClose(1000, ""));
  EXPECT_EQ(Read(conn).error().closeCode, 1000);
  // Waits 300 ms and expects no frame: a second close would mean the agent answered the relay's
  // answering close.
  EXPECT_FALSE(peer->nextFrame(300ms));
}

TEST_F(WebSocketTest, CloseSocketEndsPendingReadAndLaterWrites) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto pending = StartRead(conn);
  // Runs on the agent's thread, the only thread that touches the socket.
  loop.Do([conn = conn] { conn->CloseSocket(); });
  auto read = AgentLoop::Wait(pending);
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().message, "read: use of closed connection");
  EXPECT_EQ(read->error().closeCode, 0);
  // The socket's error code is kept next to the text, while closeCode stays 0 because no close
  // frame was involved.
  EXPECT_TRUE(read->error().code) << "the socket's own error code travels with the text";
  auto write = Write(conn, {"x"});
  ASSERT_TRUE(write);
  EXPECT_EQ(write->message, "write: use of closed connection");
  EXPECT_TRUE(peer->waitClosed());
}

// A reader and a long writer at once, with the relay's ping landing in the
// middle: the pong goes out between two frames of the message, never inside
// one, so the relay's reader sees only well-formed frames. The relay holds
// its reading so that the writer is stuck inside the message (more than the
// TCP buffers take) when the ping comes.
TEST_F(WebSocketTest, PongFitsBetweenFramesOfALongMessage) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto pending = StartRead(conn);
  // While the relay does not read, a 24 MiB message is more than the TCP buffers take, so the
  // writer stays stuck in the middle of it.
  peer->holdReading();
  std::string big(24 * 1024 * 1024, 'm');
  // big lives on this test's stack; on success the test waits for the writer before big goes away.
  auto writing = loop.Start<MaybeError>([conn = conn, &big]() -> asio::awaitable<MaybeError> {
    std::string_view pieces[] = {big};
    co_return co_await conn->WriteText(pieces);
  });
  // Setup only, not a measurement: give the writer time to fill the buffers.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(peer->sendPing("p"));
  peer->resumeReading();

  std::string assembled;
  bool pongSeen = false;
  bool done = false;
  // Runs until both the whole message and the pong have arrived; the pong has to come after some
  // of the data and before the final frame.
  while (!done || !pongSeen) {
    auto frame = peer->nextFrame();
    ASSERT_TRUE(frame) << "frames stopped; pong seen: " << pongSeen;
    ASSERT_FALSE(frame->rsv);
    if (frame->opcode == 0xA) {
      EXPECT_EQ(frame->payload, "p");
      EXPECT_FALSE(done) << "the pong waited for the whole message";
      EXPECT_FALSE(assembled.empty()) << "the pong came before the message";
      pongSeen = true;
      continue;
    }
    ASSERT_TRUE(frame->opcode == 0 || frame->opcode == 1);
    ASSERT_LE(frame->payload.size(), 4096u);
    assembled += frame->payload;
    done = frame->fin;
  }
  EXPECT_EQ(assembled, big);
  auto written = AgentLoop::Wait(writing);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  // Closing the socket ends the pending read, so the reading coroutine finishes while the test
  // still waits for it.
  loop.Do([conn = conn] { conn->CloseSocket(); });
  AgentLoop::Wait(pending);
}

// Frames leave in batches of several per write: pings landing while a long
// message is under way are each answered between two frames, in their
// order, and every frame stays whole, masked with a key of its own, at most
// 4096 bytes of payload.
TEST_F(WebSocketTest, PongsOfSeveralPingsFitBetweenFramesInOrder) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto pending = StartRead(conn);
  peer->holdReading();
  std::string big(24 * 1024 * 1024, '\0');
  // 4096 mod 23 = 2, so each frame starts two letters further along than the one before it, and a
  // dropped, repeated or swapped frame changes the assembled text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto writing = loop.Start<MaybeError>([conn = conn, &big]() -> asio::awaitable<MaybeError> {
    std::string_view pieces[] = {big};
    co_return co_await conn->WriteText(pieces);
  });
  // Setup only, not a measurement: give the writer time to fill the buffers.
  std::this_thread::sleep_for(200ms);
  for (const char* ping : {"1", "2", "3"}) ASSERT_TRUE(peer->sendPing(ping));
  peer->resumeReading();

  std::string assembled;
  std::string pongs;
  std::optional<std::uint32_t> lastKey;
  bool done = false;
  while (!done || pongs.size() < 3) {
    auto frame = peer->nextFrame();
    ASSERT_TRUE(frame) << "frames stopped; pongs seen: " << pongs;
    ASSERT_FALSE(frame->rsv);
    ASSERT_TRUE(frame->masked);
    // For the first frame the fallback is the key's bitwise complement, which always differs, so
    // only keys of back-to-back frames are compared.
    EXPECT_NE(frame->maskKey, lastKey.value_or(~frame->maskKey));
    lastKey = frame->maskKey;
    if (frame->opcode == 0xA) {
      if (pongs.empty()) {
        EXPECT_FALSE(done) << "the first pong waited for the whole message";
      }
      pongs += frame->payload;
      continue;
    }
    // The first data frame is text (opcode 1) and every later one is a continuation (opcode 0).
    ASSERT_EQ(frame->opcode, assembled.empty() ? 1 : 0);
    ASSERT_LE(frame->payload.size(), 4096u);
    // Only the final frame may be short; every other frame carries exactly 4096 bytes.
    ASSERT_TRUE(frame->fin || frame->payload.size() == 4096u);
    assembled += frame->payload;
    done = frame->fin;
  }
  // All three pongs, each with its own ping's data, in the order the pings were sent.
  EXPECT_EQ(pongs, "123");
  EXPECT_TRUE(assembled == big) << "the message came out changed";
  auto written = AgentLoop::Wait(writing);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  loop.Do([conn = conn] { conn->CloseSocket(); });
  AgentLoop::Wait(pending);
}

// A pong that cannot get out within a second (a writer is stuck inside a
// long message because the relay does not read) is given up, and reading
// goes on as before.
TEST_F(WebSocketTest, AnswerThatCannotLeaveWithinASecondIsGivenUp) {
  RelayDouble relay;
  auto [conn, peer] = Open(relay);
  ASSERT_TRUE(conn && peer);
  auto pending = StartRead(conn);
  peer->holdReading();
  std::string big(24 * 1024 * 1024, 'g');
  auto writing = loop.Start<MaybeError>([conn = conn, &big]() -> asio::awaitable<MaybeError> {
    std::string_view pieces[] = {big};
    co_return co_await conn->WriteText(pieces);
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(peer->sendPing("late"));
  // The pong waits behind the stuck writer for longer than its one-second limit, so it must be
  // dropped rather than sent.
  std::this_thread::sleep_for(1500ms);  // past the one-second limit
  peer->resumeReading();

  std::size_t received = 0;
  for (bool fin = false; !fin;) {
    auto frame = peer->nextFrame();
    ASSERT_TRUE(frame);
    // Every frame that arrives belongs to the long message; none of them may be the late pong.
    ASSERT_NE(frame->opcode, 0xA) << "the pong was sent after its limit";
    received += frame->payload.size();
    fin = frame->fin;
  }
  EXPECT_EQ(received, big.size());
  auto written = AgentLoop::Wait(writing);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);

  // Giving up the pong leaves the connection usable: the read started before the ping still gets
  // the next message.
  ASSERT_TRUE(peer->sendText("still here"));
  auto read = AgentLoop::Wait(pending);
  ASSERT_TRUE(read && read->ok());
  EXPECT_EQ(read->value(), "still here");
}

TEST_F(WebSocketTest, RefusedUpgradeAnswers) {
  const std::pair<UpgradeAnswer, std::string> cases[] = {
      {UpgradeAnswer::status200, "websocket: bad handshake"},
      {UpgradeAnswer::wrongAccept, "websocket: bad handshake"},
      {UpgradeAnswer::garbage, "bad version"},
  };
  // A fresh relay for each answer, so one refused upgrade cannot affect the next case.
  for (const auto& [answer, text] : cases) {
    RelayDouble relay;
    relay.setUpgradeAnswer(answer);
    auto dialed = DialUrl(relay.url());
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, text);
  }
}

TEST_F(WebSocketTest, BadUrlFailsBeforeAnyTraffic) {
  RelayDouble relay;
  const std::string port = std::to_string(relay.port());
  // User info in a ws URL, or a scheme other than ws or wss, is refused before any connect;
  // acceptedCount 0 confirms that nothing reached the relay.
  for (const std::string& url :
       {"ws://user@127.0.0.1:" + port + "/", "ws://user:secret@127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    auto dialed = DialUrl(url);
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, "malformed ws or wss URL");
  }
  EXPECT_EQ(relay.acceptedCount(), 0);
}

TEST_F(WebSocketTest, OpeningLimitAndRefusedConnect) {
  RelayDouble relay;
  relay.setUpgradeAnswer(UpgradeAnswer::silent);
  auto timed = loop.Run<Result<Conn>>(
      [this, url = relay.url()] { return DialWithin(loop.executor(), url, 200ms); });
  ASSERT_TRUE(timed);
  ASSERT_FALSE(timed->ok());
  EXPECT_EQ(timed->error().message, "websocket: opening handshake timed out");
  auto peer = relay.waitConnection(kBound);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->waitClosed());  // the abandoned attempt's socket is closed

  std::string url = relay.url();
  // The same port with nobody listening: the connect error names the address and port.
  relay.stopListening();
  auto refused = DialUrl(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "connect 127.0.0.1:" + std::to_string(relay.port()) + ": Connection refused");
}

// wss against the test CA, trusted through SSL_CERT_FILE.
class SecureWebSocketTest : public WebSocketTest {
 protected:
  // The CA file is written and SSL_CERT_FILE is set before any dial, and TearDown removes it
  // again; the variable applies to the whole process.
  void SetUp() override {
    caFile_ = ca_.WriteCaFile();
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  test::TestCa ca_;
  std::string caFile_;
};

TEST_F(SecureWebSocketTest, WorksWithATrustedCertificate) {
  RelayDouble relay({ca_.Issue({"localhost"}, {"127.0.0.1"})});
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto dialed = DialUrl(relay.url(host, "/tunnel"));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    auto peer = relay.waitConnection(kBound);
    ASSERT_TRUE(peer);
    Conn conn = dialed.value();
    EXPECT_EQ(Header(peer->request(), "Host"), host + ":" + std::to_string(relay.port()));

    EXPECT_FALSE(Write(conn, {"over tls"}));
    EXPECT_EQ(peer->nextText(), "over tls");
    ASSERT_TRUE(peer->sendText("back"));
    EXPECT_EQ(Read(conn).value(), "back");

    // Without close_notify the stream is truncated: the same 1006 end.
    auto pending = StartRead(conn);
    peer->dropTcp();
    auto read = AgentLoop::Wait(pending);
    ASSERT_TRUE(read && !read->ok());
    EXPECT_EQ(read->error().message, "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

TEST_F(SecureWebSocketTest, RefusesUntrustedOrMisnamedCertificates) {
  // A CA that the test never trusts, so its certificate cannot chain to anything in SSL_CERT_FILE.
  test::TestCa stranger;
  const std::pair<test::CertAndKey, std::string> cases[] = {
      {stranger.Issue({"localhost"}, {"127.0.0.1"}),
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {ca_.Issue({"relay.example.invalid"}, {}), "tls: certificate is not valid for localhost"},
  };
  for (const auto& [cert, text] : cases) {
    SCOPED_TRACE(text);
    RelayDouble relay({cert});
    auto dialed = DialUrl(relay.url());
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().message, text);
    // Verification fails during the TLS handshake, so no upgrade request reaches the relay and no
    // connection shows up within 100 ms.
    EXPECT_FALSE(relay.waitConnection(100ms));
  }
}

}  // namespace
}  // namespace burrow::net
