// The relay client against a scripted relay on loopback.
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace burrow::agent {
namespace {

const std::string kStopPayload("\x03\xe8stopping", 10);

TEST_F(ClientTest, RegistersGoesLiveAnswersPingsAndStopsWithCloseFrame) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = relay.waitConnection(10s);
  ASSERT_TRUE(conn);

  // The upgrade request carries no credentials; the token travels in REGISTER.
  EXPECT_EQ(conn->request().find("tok"), std::string::npos);
  auto reg = conn->nextText(5s);
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg,
            R"({"type":"REGISTER","payload":{"subdomain":"myapp","version":"1.0.0","token":"tok"}})");
  ASSERT_TRUE(conn->nextFrame(5s));  // the same REGISTER, seen as a frame

  // A PING before the acknowledgement is answered too: exactly one text frame.
  ASSERT_TRUE(conn->sendText(R"({"type":"PING","payload":{"x":1}})"));
  auto pong = conn->nextFrame(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 1);
  EXPECT_TRUE(pong->fin);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, R"({"type":"PONG"})");
  ASSERT_TRUE(conn->nextText(5s));  // the same PONG, seen as a message

  ASSERT_TRUE(conn->sendText(kAck));
  ASSERT_TRUE(out.waitFor("Forwarding requests... (Ctrl+C to stop)\n"));
  EXPECT_EQ(out.text(),
            "[Agent] Connecting to " + relay.url() + "...\n"
            "[Agent] Connected ✅\n"
            "\n🚀 Tunnel is live!\n"
            "   Public URL : https://myapp.example.dev\n"
            "   Local port : 3000\n"
            "   User       : ada (pro plan)\n"
            "   Expires    : 2027-01-01T00:00:00Z\n\n"
            "Forwarding requests... (Ctrl+C to stop)\n");

  // A binary PING, a case-insensitive member name, an unknown type, junk.
  ASSERT_TRUE(conn->sendBinary(R"({"type":"PING"})"));
  EXPECT_EQ(conn->nextText(5s), R"({"type":"PONG"})");
  ASSERT_TRUE(conn->sendText(R"({"TYPE":"PING"})"));
  EXPECT_EQ(conn->nextText(5s), R"({"type":"PONG"})");
  ASSERT_TRUE(conn->sendText(R"({"type":"ping"})"));
  ASSERT_TRUE(conn->sendText(R"({"payload":{}})"));
  ASSERT_TRUE(conn->sendText("not json"));
  ASSERT_TRUE(conn->sendText(R"({"type":7})"));
  ASSERT_TRUE(conn->sendText(R"({"type":"PING"}{"type":"PING"})"));
  ASSERT_TRUE(conn->sendText(R"({"type":"PING"})"));
  EXPECT_EQ(conn->nextText(5s), R"({"type":"PONG"})");
  EXPECT_NE(out.text().find("[Agent] Unknown message: ping\n[Agent] Unknown message: \n"),
            std::string::npos);

  client->Stop();
  ASSERT_TRUE(waitFinished(5s));
  EXPECT_FALSE(result.has_value());
  auto close = conn->nextFrame(8, 5s);
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->fin);
  EXPECT_TRUE(close->masked);
  EXPECT_EQ(close->payload, kStopPayload);
  EXPECT_TRUE(conn->waitClosed(5s));
  // Stopped while live: no shutdown line.
  EXPECT_EQ(out.text().find("Shutting down"), std::string::npos);
  EXPECT_EQ(out.text().find("tok\""), std::string::npos);
}

TEST_F(ClientTest, MessagesOverFourKilobytesAreFragmented) {
  // The REGISTER text is the subdomain plus a fixed frame around it; sizing
  // the subdomain makes it exactly 4096 and then 4097 bytes.
  const std::string shell =
      R"({"type":"REGISTER","payload":{"subdomain":"","version":"1.0.0","token":"tok"}})";
  for (size_t total : {size_t{4096}, size_t{4097}}) {
    test::RelayDouble relay;
    Config c = config(relay.url());
    c.Subdomain = std::string(total - shell.size(), 'x');
    restart();
    start(c);
    auto conn = relay.waitConnection(10s);
    ASSERT_TRUE(conn);
    auto first = conn->nextFrame(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, 1);
    EXPECT_EQ(first->payload.size(), 4096u);
    if (total == 4096) {
      EXPECT_TRUE(first->fin);
    } else {
      EXPECT_FALSE(first->fin);
      auto second = conn->nextFrame(5s);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->opcode, 0);
      EXPECT_TRUE(second->fin);
      EXPECT_EQ(second->payload.size(), 1u);
    }
  }
}

TEST_F(ClientTest, AuthenticationErrorWhileRegisteringStopsTheClient) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = awaitRegister(relay);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ERROR","payload":{"reason":"token has expired","code":"TOKEN_EXPIRED"}})"));
  ASSERT_TRUE(waitFinished(5s));
  EXPECT_FALSE(result.has_value());
  // The reader of the closed socket reports its failed read at some point
  // in between; the rest comes in this order.
  std::string text = out.text();
  auto readError = text.find("[Agent] Read error: ");
  if (readError != std::string::npos) text.erase(readError, text.find('\n', readError) + 1 - readError);
  EXPECT_EQ(text,
            "[Agent] Connecting to " + relay.url() + "...\n"
            "[Agent] Connected ✅\n"
            "[Agent] ❌ Registration failed: token has expired\n"
            "[Agent] Authentication error — stopping.\n"
            "[Agent] Connection failed: cancelled\n"
            "\n[Agent] Shutting down...\n");
  // The socket is closed without a close frame.
  EXPECT_TRUE(conn->waitClosed(5s));
  EXPECT_FALSE(conn->nextFrame(8, 200ms));
  EXPECT_EQ(relay.acceptedCount(), 1);
}

TEST_F(ClientTest, AuthenticationErrorWhileLiveEndsStartWithoutShutdownLine) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->sendText(R"({"type":"REGISTER_ERROR","payload":{"code":"INVALID_TOKEN"}})"));
  ASSERT_TRUE(waitFinished(5s));
  EXPECT_FALSE(result.has_value());
  std::string text = out.text();
  EXPECT_NE(text.find("[Agent] ❌ Registration failed: \n[Agent] Authentication error — stopping.\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Shutting down"), std::string::npos);
  EXPECT_TRUE(conn->waitClosed(5s));
}

TEST_F(ClientTest, OtherRegisterErrorsWaitForTheRegistrationTimeout) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = awaitRegister(relay);
  ASSERT_TRUE(conn);
  // Letter case counts, and a code of the wrong JSON type reads as empty.
  ASSERT_TRUE(conn->sendText(
      R"({"type":"REGISTER_ERROR","payload":{"reason":"taken","code":"token_expired"}})"));
  ASSERT_TRUE(conn->sendText(R"({"type":"REGISTER_ERROR","payload":{"reason":"odd","code":5}})"));
  ASSERT_TRUE(out.waitFor("[Agent] ❌ Registration failed: odd\n"));
  EXPECT_EQ(out.text().find("Authentication error"), std::string::npos);

  ASSERT_TRUE(out.waitFor("[Agent] Connection failed: registration timeout\n"
                          "[Agent] Reconnecting in 1s... (attempt 2)\n",
                          15s));
  // Closed without a close frame, then a new attempt after one second.
  EXPECT_TRUE(conn->waitClosed(5s));
  EXPECT_FALSE(conn->nextFrame(8, 100ms));
  auto second = relay.waitConnection(5s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->nextText(5s));  // a new REGISTER
}

TEST_F(ClientTest, ReconnectsWithGrowingBackoffAfterCloseAndDrop) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);

  // Close 1000 from the relay: answered with the bare status, no read-error line.
  ASSERT_TRUE(conn->sendClose(1000, "later"));
  auto answer = conn->nextFrame(8, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, std::string("\x03\xe8", 2));
  ASSERT_TRUE(out.waitFor("[Agent] Disconnected — reconnecting...\n"
                          "[Agent] Reconnecting in 1s... (attempt 2)\n"));
  EXPECT_EQ(out.text().find("Read error"), std::string::npos);

  // The count goes on from there: a dropped stream is attempt 3 after 2 s.
  auto conn2 = goLive(relay);
  ASSERT_TRUE(conn2);
  conn2->dropTcp();
  ASSERT_TRUE(out.waitFor(
      "[Agent] Read error: websocket: close 1006 (abnormal closure): unexpected EOF\n"
      "[Agent] Disconnected — reconnecting...\n"
      "[Agent] Reconnecting in 2s... (attempt 3)\n"));

  // Close 4000 from the relay is a read error with its reason.
  auto conn3 = goLive(relay);
  ASSERT_TRUE(conn3);
  ASSERT_TRUE(conn3->sendClose(4000, "bye"));
  ASSERT_TRUE(out.waitFor("[Agent] Read error: websocket: close 4000: bye\n"
                          "[Agent] Disconnected — reconnecting...\n"
                          "[Agent] Reconnecting in 4s... (attempt 4)\n"));

  // Stop during the back-off: Start returns at once, without a shutdown
  // line and without dialling again.
  int accepted = relay.acceptedCount();
  client->Stop();
  ASSERT_TRUE(waitFinished(2s));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(out.text().find("Shutting down"), std::string::npos);
  EXPECT_EQ(relay.acceptedCount(), accepted);
}

TEST_F(ClientTest, StopWhileWaitingForAcknowledgement) {
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = awaitRegister(relay);
  ASSERT_TRUE(conn);
  client->Stop();
  ASSERT_TRUE(waitFinished(5s));
  EXPECT_FALSE(result.has_value());
  EXPECT_NE(out.text().find("[Agent] Connection failed: cancelled\n\n[Agent] Shutting down...\n"),
            std::string::npos);
  auto close = conn->nextFrame(8, 5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, kStopPayload);
}

TEST_F(ClientTest, StopBeforeStartNeverDials) {
  test::RelayDouble relay;
  client = NewClient(io->get_executor(), config(relay.url()));
  client->Stop();
  io->run_for(200ms);
  io->restart();
  bool done = false;
  MaybeError r;
  boost::asio::co_spawn(
      *io,
      [&]() -> boost::asio::awaitable<void> {
        r = co_await client->Start();
        done = true;
      },
      boost::asio::detached);
  io->run_for(2s);
  EXPECT_TRUE(done);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(out.text(), "\n[Agent] Shutting down...\n");
  EXPECT_EQ(relay.acceptedCount(), 0);
  finished = true;
}

TEST_F(ClientTest, FailedDialBacksOffAndRetries) {
  test::RelayDouble relay;
  relay.setUpgradeAnswer(test::UpgradeAnswer::status200);
  start(config(relay.url()));
  ASSERT_TRUE(out.waitFor("[Agent] Connection failed: dial failed: websocket: bad handshake\n"
                          "[Agent] Reconnecting in 1s... (attempt 2)\n"));
  ASSERT_TRUE(relay.waitConnection(1s));  // the refused upgrade
  relay.setUpgradeAnswer(test::UpgradeAnswer::accept);
  auto conn = goLive(relay);
  ASSERT_TRUE(conn);
}

TEST_F(ClientTest, EndOfAFailedAttemptDoesNotEndTheNextConnection) {
  // The first connection dies while its registration is pending; its end
  // signal must not be taken for the end of the second, live connection.
  test::RelayDouble relay;
  start(config(relay.url()));
  auto conn = awaitRegister(relay);
  ASSERT_TRUE(conn);
  conn->dropTcp();
  ASSERT_TRUE(out.waitFor("[Agent] Connection failed: registration timeout\n", 15s));
  auto conn2 = goLive(relay);
  ASSERT_TRUE(conn2);
  ASSERT_FALSE(out.waitFor("[Agent] Disconnected", 1500ms)) << out.text();
  ASSERT_TRUE(conn2->sendText(R"({"type":"PING"})"));
  EXPECT_EQ(conn2->nextText(5s), R"({"type":"PONG"})");
  EXPECT_EQ(relay.acceptedCount(), 2);
}

TEST_F(ClientTest, SecureRelayIsVerified) {
  test::TestCa ca;
  test::TestCa stranger;
  std::string caFile = ca.WriteCaFile();
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);

  struct Case {
    const char* name;
    test::CertAndKey cert;
    bool trusted;
  };
  const Case cases[] = {
      {"trusted", ca.Issue({"localhost"}, {"127.0.0.1"}), true},
      {"unknown issuer", stranger.Issue({"localhost"}, {"127.0.0.1"}), false},
      {"wrong host name", ca.Issue({"elsewhere.test"}, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();

    test::RelayDouble relay(test::RelayOptions{c.cert});
    start(config(relay.url()));
    if (c.trusted) {
      EXPECT_TRUE(goLive(relay));
    } else {
      ASSERT_TRUE(out.waitFor("[Agent] Reconnecting in 1s... (attempt 2)\n", 10s));
      EXPECT_NE(out.text().find("[Agent] Connection failed: dial failed: "), std::string::npos);
      EXPECT_EQ(out.text().find("Connected ✅"), std::string::npos);
      EXPECT_FALSE(relay.waitConnection(100ms));
    }
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace burrow::agent
