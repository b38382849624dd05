// Forward against a scripted loopback origin: what the local server receives
// for each kind of tunnelled request, and what comes back for each kind of
// answer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "origin_double.hpp"
#include "forward_test_support.hpp"

namespace burrow::agent {
namespace {

using namespace std::chrono_literals;
using burrow::test::OriginDouble;
using burrow::test::ReceivedRequest;
using burrow::test::Reply;
using testing::Decoded;
using testing::GzipOf;
using testing::Request;
using testing::RunForward;

Reply okReply(std::string body = "ok") {
  Reply r;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}


bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class Forwarder : public ::testing::Test {
 protected:
  boost::asio::io_context io;
};

// Each case is one tunnelled request; the origin's raw view of it is checked.
TEST_F(Forwarder, RequestsReachTheOriginAsBuilt) {
  struct Case {
    std::string name;
    HTTPRequestPayload req;
    std::string requestLine;
    std::vector<std::string> present;  // header lines ("Name: value") that must be there
    std::vector<std::string> absent;   // texts that must not appear in the head
    std::string body;                  // as framed on the wire
  };
  const std::vector<Case> cases = {
      {"host entry ignored, canonical names, fragment dropped",
       Request("GET", "/x?y=1#frag", {{"host", "evil.example"}, {"x-custom-thing", "v"}, {"ACCEPT", "*/*"}}),
       "GET /x?y=1 HTTP/1.1",
       {"Host: localhost:PORT", "X-Custom-Thing: v", "Accept: */*", "User-Agent: Burrowlink/1.0.0",
        "Accept-Encoding: gzip"},
       {"evil.example", "Content-Length", "Transfer-Encoding", "frag"},
       ""},
      {"empty method and path",
       Request("", ""),
       "GET / HTTP/1.1",
       {"Host: localhost:PORT"},
       {"Content-Length"},
       ""},
      {"empty body is no body",
       [] {
         auto r = Request("GET", "/e");
         r.Body = "";
         return r;
       }(),
       "GET /e HTTP/1.1",
       {},
       {"Content-Length", "Transfer-Encoding"},
       ""},
      {"bodiless POST",
       Request("POST", "/p"),
       "POST /p HTTP/1.1",
       {"Content-Length: 0"},
       {"Transfer-Encoding"},
       ""},
      {"body with unreadable content-length",
       Request("POST", "/p", {{"content-length", "abc"}}, "hello"),
       "POST /p HTTP/1.1",
       {"Content-Length: 5"},
       {"abc"},
       "hello"},
      {"declared 0 sends chunked",
       Request("PUT", "/p", {{"content-length", "0"}}, "hello"),
       "PUT /p HTTP/1.1",
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       "5\r\nhello\r\n0\r\n\r\n"},
      {"payload framing entries not sent",
       Request("POST", "/p", {{"transfer-encoding", "gzip"}, {"trailer", "X-T"}, {"content-length", "5"}},
               "hello"),
       "POST /p HTTP/1.1",
       {"Content-Length: 5"},
       {"Transfer-Encoding", "Trailer", "X-T"},
       "hello"},
      {"blank in path", Request("GET", "/a b"), "GET /a%20b HTTP/1.1", {}, {}, ""},
      {"double slash stays a path",
       Request("GET", "//evil.example/x"),
       "GET //evil.example/x HTTP/1.1",
       {"Host: localhost:PORT"},
       {},
       ""},
      {"method letter case kept", Request("get", "/"), "get / HTTP/1.1", {}, {}, ""},
      {"empty user-agent sends none",
       Request("GET", "/", {{"user-agent", ""}}),
       "GET / HTTP/1.1",
       {},
       {"User-Agent"},
       ""},
      {"own accept-encoding",
       Request("GET", "/", {{"accept-encoding", "br"}}),
       "GET / HTTP/1.1",
       {"Accept-Encoding: br"},
       {"gzip"},
       ""},
      {"hop-by-hop request headers travel on",
       Request("GET", "/", {{"keep-alive", "timeout=5"}}),
       "GET / HTTP/1.1",
       {"Keep-Alive: timeout=5"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OriginDouble origin([](const ReceivedRequest&) { return okReply(); });
    LocalProxy proxy(io.get_executor(), origin.port());
    const ForwardResult res = RunForward(io, proxy, c.req);
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(res.status, 200);
    const auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& head = seen[0].head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
    const std::string port = std::to_string(origin.port());
    for (std::string line : c.present) {
      if (auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, port);
      EXPECT_TRUE(contains(head, "\r\n" + line + "\r\n")) << line << "\n" << head;
    }
    for (const auto& text : c.absent) EXPECT_FALSE(contains(head, text)) << text << "\n" << head;
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST_F(Forwarder, RequestsThatCannotBeSentNeverReachTheOrigin) {
  struct Case {
    HTTPRequestPayload req;
    std::string error;  // PORT stands for the origin's port; "..." ends a prefix
  };
  const std::vector<Case> cases = {
      {[] {
         auto r = Request("POST", "/p");
         r.Body = "not base64!";
         return r;
       }(),
       "decode body: illegal base64 data at input byte ..."},
      {[] {
         auto r = Request("POST", "x");
         r.Body = "%%%";
         return r;
       }(),  // the body is looked at first
       "decode body: ..."},
      {Request("GE T", "/"), R"(build request: invalid method "GE T")"},
      {Request("GET", "x/y"),
       R"(build request: parse "http://localhost:PORTx/y": path must begin with "/", "?" or "#")"},
      {Request("GET", "@evil.example/"),
       R"(build request: parse "http://localhost:PORT@evil.example/": path must begin with "/", "?" or "#")"},
      {Request("GET", "/a%zz"),
       R"(build request: parse "http://localhost:PORT/a%zz": invalid URL escape "%zz")"},
      {Request("GET", "/a\r\nX: 1"),
       R"(build request: parse "http://localhost:PORT/a\r\nX: 1": invalid control character in URL)"},
      {Request("POST", "/up", {{"content-length", "10"}}, "abc"),
       R"(request failed: Post "http://localhost:PORT/up": declared content length 10 differs from the body's 3 bytes)"},
      {Request("GET", "/", {{"x-evil", "1\r\nInjected: yes"}}),
       R"(request failed: Get "http://localhost:PORT/": invalid header field value for "X-Evil")"},
      {Request("DELETE", "/q?x=1", {{"bad name", "1"}}),
       R"(request failed: Delete "http://localhost:PORT/q?x=1": invalid header field name "bad name")"},
  };
  OriginDouble origin([](const ReceivedRequest&) { return okReply(); });
  LocalProxy proxy(io.get_executor(), origin.port());
  const std::string port = std::to_string(origin.port());
  for (const auto& c : cases) {
    const ForwardResult res = RunForward(io, proxy, c.req);
    ASSERT_TRUE(res.error) << c.error;
    std::string want = c.error;
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, port);
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(res.error->message.substr(0, want.size()), want) << res.error->message;
    } else {
      EXPECT_EQ(res.error->message, want);
    }
  }
  EXPECT_EQ(origin.connections(), 0);
}

// Each case is one scripted answer; what Forward hands back is checked.
TEST_F(Forwarder, AnswersComeBackFilteredAndDecoded) {
  const std::string text = "hello, compressed world; hello, compressed world";
  const std::string gz = GzipOf(text);
  const std::string bigHeader(100 * 1024, 'h');
  struct Case {
    std::string name;
    HTTPRequestPayload req;
    std::string reply;
    bool closeAfter;
    std::int64_t status;
    HeaderMap headers;
    std::optional<std::string> body;  // raw; nullopt: absent
  };
  const std::vector<Case> cases = {
      {"hop-by-hop dropped",
       Request("GET", "/"),
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nUpgrade: h2c\r\nX-Thing: 1\r\n"
       "Content-Length: 2\r\n\r\nok",
       false,
       200,
       {{"content-length", "2"}, {"x-thing", "1"}},
       "ok"},
      {"chunked arrives plain",
       Request("GET", "/"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false,
       200,
       {},
       "abcde"},
      {"set-cookie joined",
       Request("GET", "/"),
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-One: 1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
       false,
       200,
       {{"set-cookie", "a=1, b=2"}, {"x-one", "1"}, {"content-length", "0"}},
       std::nullopt},
      {"redirect not followed",
       Request("GET", "/old"),
       "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 5\r\n\r\nmoved",
       false,
       302,
       {{"location", "/new"}, {"content-length", "5"}},
       "moved"},
      {"server error passed",
       Request("GET", "/"),
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom",
       false,
       500,
       {{"content-length", "4"}},
       "boom"},
      {"204 has no body",
       Request("DELETE", "/x"),
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       false,
       204,
       {{"x-a", "1"}},
       std::nullopt},
      {"HEAD keeps content-length",
       Request("HEAD", "/f"),
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/plain\r\n\r\n",
       false,
       200,
       {{"content-length", "1234"}, {"content-type", "text/plain"}},
       std::nullopt},
      {"gzip decoded when we asked for it",
       Request("GET", "/z"),
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz,
       false,
       200,
       {{"content-type", "text/plain"}},
       text},
      {"gzip passed when the client asked",
       Request("GET", "/z", {{"accept-encoding", "gzip"}}),
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz,
       false,
       200,
       {{"content-encoding", "gzip"}, {"content-length", std::to_string(gz.size())}},
       gz},
      {"gzip over chunked",
       Request("GET", "/z"),
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zx", gz.size());
             return std::string(size) + "\r\n" + gz + "\r\n0\r\n\r\n";
           }(),
       false,
       200,
       {},
       text},
      {"HTTP/1.0 body until close",
       Request("GET", "/"),
       "HTTP/1.0 200 OK\r\nX-Old: 1\r\n\r\nuntil close",
       true,
       200,
       {{"x-old", "1"}},
       "until close"},
      {"large response head",
       Request("GET", "/"),
       "HTTP/1.1 200 OK\r\nX-Big: " + bigHeader + "\r\nContent-Length: 1\r\n\r\n!",
       false,
       200,
       {{"x-big", bigHeader}, {"content-length", "1"}},
       "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OriginDouble origin([&](const ReceivedRequest&) {
      Reply r;
      r.bytes = c.reply;
      r.close = c.closeAfter;
      return r;
    });
    LocalProxy proxy(io.get_executor(), origin.port());
    const ForwardResult res = RunForward(io, proxy, c.req);
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers, c.headers);
    ASSERT_EQ(res.body.has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(Decoded(res.body), *c.body);
    }
  }
}

TEST_F(Forwarder, BrokenAnswersFailWithTheirStage) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", R"(request failed: Get "http://localhost:PORT/": server closed the connection without answering)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "read response: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
       "read response: gzip: ..."},
      {"NOT HTTP AT ALL\r\n\r\n",
       R"(request failed: Get "http://localhost:PORT/": malformed HTTP response: ...)"},
  };
  for (const auto& c : cases) {
    OriginDouble origin([&](const ReceivedRequest&) {
      Reply r;
      r.bytes = c.reply;
      r.close = true;
      return r;
    });
    LocalProxy proxy(io.get_executor(), origin.port());
    const ForwardResult res = RunForward(io, proxy, Request("GET", "/"));
    ASSERT_TRUE(res.error) << c.error;
    std::string want = c.error;
    if (auto at = want.find("PORT"); at != std::string::npos)
      want.replace(at, 4, std::to_string(origin.port()));
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_EQ(res.error->message.substr(0, want.size()), want) << res.error->message;
    } else {
      EXPECT_EQ(res.error->message, want);
    }
  }
}

TEST_F(Forwarder, TargetComesFromThePort) {
  LocalProxy proxy(io.get_executor(), 8080);
  EXPECT_EQ(proxy.targetURL(), "http://localhost:8080");
  EXPECT_EQ(proxy.extractPort(), 8080);

  LocalProxy negative(io.get_executor(), -1);
  EXPECT_EQ(negative.extractPort(), -1);
  const ForwardResult res = RunForward(io, negative, Request("GET", "/x"));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message,
            R"(build request: parse "http://localhost:-1/x": invalid port ":-1" after host)");
}

TEST_F(Forwarder, NothingListeningNamesThePort) {
  const int port = OriginDouble::UnusedPort();
  LocalProxy proxy(io.get_executor(), port);
  const ForwardResult res = RunForward(io, proxy, Request("GET", "/"));
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message,
            "port " + std::to_string(port) + " is not running \xe2\x80\x94 start your local server first");
}

TEST_F(Forwarder, LongBodyIsCutAtFiftyMebibytesAndItsConnectionClosed) {
  constexpr std::uint64_t kFull = 60ull * 1024 * 1024;
  constexpr std::uint64_t kLimit = 52428800;
  OriginDouble origin([&](const ReceivedRequest& req) {
    if (req.head.starts_with("GET /small")) return okReply("small");
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFull) + "\r\n\r\n";
    r.fillBytes = kFull;
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  const ForwardResult res = RunForward(io, proxy, Request("GET", "/big"), 60s);
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.at("content-length"), std::to_string(kFull));
  ASSERT_TRUE(res.body);
  EXPECT_EQ(res.body->size(), (kLimit + 2) / 3 * 4);
  const std::string body = Decoded(res.body);
  ASSERT_EQ(body.size(), kLimit);
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < kLimit; ++i) mismatches += body[i] != OriginDouble::FillByte(i);
  EXPECT_EQ(mismatches, 0u);

  // The cut connection still holds unread bytes and must not serve again.
  const ForwardResult next = RunForward(io, proxy, Request("GET", "/small"));
  ASSERT_FALSE(next.error) << next.error->message;
  EXPECT_EQ(Decoded(next.body), "small");
  EXPECT_EQ(origin.connections(), 2);
}

TEST_F(Forwarder, SeriesOfRequestsSharesOneConnection) {
  OriginDouble origin([](const ReceivedRequest& req) {
    if (req.head.starts_with("POST")) return okReply("posted:" + req.body);
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npage\r\n0\r\n\r\n";
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  for (int i = 0; i < 6; ++i) {
    const ForwardResult res = i % 2 == 0
                                  ? RunForward(io, proxy, Request("GET", "/" + std::to_string(i)))
                                  : RunForward(io, proxy, Request("POST", "/p", {}, "n" + std::to_string(i)));
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(Decoded(res.body), i % 2 == 0 ? "page" : "posted:n" + std::to_string(i));
  }
  EXPECT_EQ(origin.requests().size(), 6u);
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(Forwarder, ConnectionsTheServerClosesAreNotReused) {
  // The answers say nothing of closing, so each connection goes back to the
  // pool; the server then closes it, and the next request must not be lost.
  OriginDouble origin([](const ReceivedRequest&) {
    Reply r = okReply("once");
    r.close = true;
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  for (int i = 0; i < 3; ++i) {
    const ForwardResult res = RunForward(io, proxy, Request("GET", "/"));
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(Decoded(res.body), "once");
  }
  EXPECT_EQ(origin.connections(), 3);
}

TEST_F(Forwarder, ConnectionCloseInTheRequestOrAnswerEndsTheConnection) {
  OriginDouble origin([](const ReceivedRequest& req) {
    Reply r = okReply();
    if (req.head.starts_with("GET /answer-close")) {
      r.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
    }
    return r;
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  ASSERT_FALSE(RunForward(io, proxy, Request("GET", "/req-close", {{"connection", "close"}})).error);
  ASSERT_FALSE(RunForward(io, proxy, Request("GET", "/answer-close")).error);
  ASSERT_FALSE(RunForward(io, proxy, Request("GET", "/third")).error);
  EXPECT_EQ(origin.connections(), 3);
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(contains(seen[0].head, "\r\nConnection: close\r\n"));  // it travelled on
}

TEST_F(Forwarder, ManyExchangesAtOnce) {
  OriginDouble origin([](const ReceivedRequest& req) {
    const auto sp = req.head.find(' ');
    return okReply(req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1));
  });
  LocalProxy proxy(io.get_executor(), origin.port());
  constexpr int kCount = 24;
  std::vector<std::optional<ForwardResult>> results(kCount);
  for (int i = 0; i < kCount; ++i) {
    boost::asio::co_spawn(io, proxy.Forward(Request("GET", "/n" + std::to_string(i))),
                          [&results, i](std::exception_ptr e, ForwardResult r) {
                            if (!e) results[i] = std::move(r);
                          });
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  auto done = [&] {
    for (const auto& r : results)
      if (!r) return false;
    return true;
  };
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]) << i;
    ASSERT_FALSE(results[i]->error) << results[i]->error->message;
    EXPECT_EQ(Decoded(results[i]->body), "/n" + std::to_string(i));
  }
  // Some of those connections were kept: requests one at a time open none.
  const int before = origin.connections();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(RunForward(io, proxy, Request("GET", "/again")).error);
  EXPECT_EQ(origin.connections(), before);  // served from the pool
}

TEST_F(Forwarder, ExpectContinueSendsTheBodyAfterTheInterimAnswerOrTheWait) {
  for (bool sendContinue : {true, false}) {
    SCOPED_TRACE(sendContinue ? "origin answers 100" : "origin ignores Expect");
    OriginDouble::Options options;
    options.sendContinue = sendContinue;
    OriginDouble origin([](const ReceivedRequest& req) { return okReply("got " + req.body); }, options);
    LocalProxy proxy(io.get_executor(), origin.port(), ForwardTimings{std::chrono::milliseconds(10000), 200ms});
    const ForwardResult res =
        RunForward(io, proxy, Request("POST", "/upload", {{"expect", "100-continue"}}, "payload"));
    ASSERT_FALSE(res.error) << res.error->message;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Decoded(res.body), "got payload");
    const auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(contains(seen[0].head, "\r\nExpect: 100-continue\r\n"));
  }
}

TEST_F(Forwarder, FinalAnswerToExpectKeepsTheBodyBack) {
  OriginDouble::Options options;
  options.refuseExpectWith = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig";
  OriginDouble origin([](const ReceivedRequest&) { return okReply(); }, options);
  LocalProxy proxy(io.get_executor(), origin.port());
  const ForwardResult res = RunForward(io, proxy, Request("PUT", "/f", {{"expect", "100-continue"}}, "data"));
  ASSERT_FALSE(res.error) << res.error->message;
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(Decoded(res.body), "big");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  // The body never went, so that connection is not used again.
  ASSERT_FALSE(RunForward(io, proxy, Request("GET", "/")).error);
  EXPECT_EQ(origin.connections(), 2);
}

// The exchange limit, shortened: the real 25 s runs in the slow tests.
TEST_F(Forwarder, TimeLimitCoversTheHeadAndTheBody) {
  // Long enough for a loaded machine to deliver the head, short against the origin.
  const ForwardTimings quick{std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)};
  {
    OriginDouble origin([](const ReceivedRequest&) {
      Reply r = okReply();
      r.delay = 6s;
      return r;
    });
    LocalProxy proxy(io.get_executor(), origin.port(), quick);
    const ForwardResult res = RunForward(io, proxy, Request("GET", "/slow"));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message, "local server timed out after 25s");
  }
  {
    OriginDouble origin([](const ReceivedRequest&) {
      Reply r;
      r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
      r.trickle = std::string(50, 'x');
      r.trickleGap = 100ms;
      return r;
    });
    LocalProxy proxy(io.get_executor(), origin.port(), quick);
    const ForwardResult res = RunForward(io, proxy, Request("GET", "/trickle"));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message, "read response: timed out while the body was still arriving");
  }
}

}  // namespace
}  // namespace burrow::agent
