// The pure pieces of the forwarder: request target, header text rules,
// request planning, the Base64 body sink, gzip decoding, idle bookkeeping.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/gzip.hpp"
#include "agent/http_pool.hpp"
#include "agent/http_text.hpp"
#include "agent/local_url.hpp"
#include "agent/forward_body.hpp"
#include "agent/forward_request.hpp"
#include "common/base64.hpp"
#include "common/quote.hpp"
#include "forward_test_support.hpp"

namespace burrow::agent {
namespace {

using testing::GzipOf;

constexpr std::string_view kBase = "http://localhost:8080";

TEST(RequestTarget, KeepsPathAndQueryAndEncodesWhatAPathMayNotHold) {
  struct Case {
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {"", "/"},
      {"?a=1", "/?a=1"},
      {"#top", "/"},
      {"/a/b?x=1&y=2#frag", "/a/b?x=1&y=2"},
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a%2Fb/%7e", "/a%2Fb/%7e"},  // escapes stay as sent
      {"/x?q=a b", "/x?q=a%20b"},    // a blank would split the request line
      {"/x?q=%zz", "/x?q=%zz"},      // the query's escapes are not ours to judge
      {"//evil.example/x", "//evil.example/x"},
      {"/@evil.example", "/@evil.example"},
      {"/http://evil.example/", "/http://evil.example/"},
      {"/a/../b;p=1", "/a/../b;p=1"},
  };
  for (const auto& c : cases) {
    auto t = BuildRequestTarget(kBase, c.path);
    ASSERT_TRUE(t.ok()) << c.path << ": " << t.error().message;
    EXPECT_EQ(*t, c.target) << c.path;
  }
}

TEST(RequestTarget, RefusesWhatCouldLeaveThePathOrIsMalformed) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"@evil.example",
       R"(parse "http://localhost:8080@evil.example": path must begin with "/", "?" or "#")"},
      {":9999/x", R"(parse "http://localhost:8080:9999/x": path must begin with "/", "?" or "#")"},
      {"http://evil.example/",
       R"(parse "http://localhost:8080http://evil.example/": path must begin with "/", "?" or "#")"},
      {"/a\r\nHost: evil",
       R"(parse "http://localhost:8080/a\r\nHost: evil": invalid control character in URL)"},
      {"/a\tb", R"(parse "http://localhost:8080/a\tb": invalid control character in URL)"},
      {"/a%zzb", R"(parse "http://localhost:8080/a%zzb": invalid URL escape "%zz")"},
      {"/a%4", R"(parse "http://localhost:8080/a%4": invalid URL escape "%4")"},
      {"/a#%x", R"(parse "http://localhost:8080/a#%x": invalid URL escape "%x")"},
  };
  for (const auto& c : cases) {
    auto t = BuildRequestTarget(kBase, c.path);
    ASSERT_FALSE(t.ok()) << c.path;
    EXPECT_EQ(t.error().message, c.error);
  }
}

TEST(HttpText, CanonicalNamesQuotingAndMethodForm) {
  EXPECT_EQ(CanonicalHeaderName("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderName("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");  // not a token: unchanged

  EXPECT_EQ(Quote("a\"b\\c\n\x01\x7f\xff\xc3\xa9"), R"("a\"b\\c\n\x01\x7f\xff)"
                                                        "\xc3\xa9\"");
  EXPECT_EQ(MethodForError("POST"), "Post");
  EXPECT_EQ(MethodForError("pATCH"), "patch");
  EXPECT_EQ(MethodForError(""), "Get");

  EXPECT_TRUE(IsValidHeaderValue("a\tb \x80"));
  EXPECT_FALSE(IsValidHeaderValue("a\rb"));
  EXPECT_FALSE(IsValidHeaderValue("a\x7f"));
  EXPECT_TRUE(HasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(HasToken("closed", "close"));
}

TEST(PlanRequest, FramingFollowsBodyAndDeclaredLength) {
  using F = RequestPlan::Framing;
  struct Case {
    std::string method;
    HeaderMap headers;
    std::optional<std::uint64_t> body;
    F framing;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"GET", {}, std::nullopt, F::kNone, 0},
      {"POST", {}, std::nullopt, F::kLength, 0},
      {"PATCH", {}, std::nullopt, F::kLength, 0},
      {"post", {}, std::nullopt, F::kNone, 0},  // the method is matched as sent
      {"POST", {}, 5, F::kLength, 5},
      {"POST", {{"content-length", "5"}}, 5, F::kLength, 5},
      {"POST", {{"content-length", "abc"}}, 5, F::kLength, 5},  // unreadable: ignored
      {"POST", {{"Content-Length", "99"}}, 5, F::kLength, 5},   // other letter case: not looked at
      {"POST", {{"content-length", "0"}}, 5, F::kChunked, 0},
      {"POST", {{"content-length", "-1"}}, 5, F::kChunked, 0},
      {"GET", {{"content-length", "7"}}, std::nullopt, F::kNone, 0},  // no body: not looked at
  };
  for (const auto& c : cases) {
    auto plan = PlanRequest(c.method, c.headers, c.body, 8080, "UA/1");
    ASSERT_TRUE(plan.ok()) << c.method;
    EXPECT_EQ(plan->framing, c.framing) << c.method << " body " << c.body.value_or(0);
    EXPECT_EQ(plan->length, c.length);
  }
  for (const char* declared : {"9", "4", "-5"}) {
    auto plan = PlanRequest("POST", {{"content-length", declared}}, 5, 8080, "UA/1");
    ASSERT_FALSE(plan.ok()) << declared;
    EXPECT_EQ(plan.error().message,
              "declared content length " + std::string(declared) + " differs from the body's 5 bytes");
  }
}

TEST(PlanRequest, OwnsHostUserAgentAndAcceptEncoding) {
  auto fields = [](const RequestPlan& p) {
    std::string out;
    for (const auto& [n, v] : p.fields) out += n + ": " + v + "\n";
    return out;
  };
  auto plan = PlanRequest(
      "GET", {{"host", "evil.example"}, {"x-a", "1"}, {"transfer-encoding", "chunked"}, {"trailer", "X"}},
      std::nullopt, 3000, "Burrowlink/1.0.0");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(fields(*plan),
            "Host: localhost:3000\nUser-Agent: Burrowlink/1.0.0\nX-A: 1\nAccept-Encoding: gzip\n");
  EXPECT_TRUE(plan->addedGzip);

  plan = PlanRequest("GET", {{"user-agent", ""}, {"range", "bytes=0-1"}}, std::nullopt, 3000, "D");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(fields(*plan), "Host: localhost:3000\nRange: bytes=0-1\n");
  EXPECT_FALSE(plan->addedGzip);

  plan = PlanRequest("HEAD", {{"User-Agent", "curl/8"}}, std::nullopt, 3000, "D");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(fields(*plan), "Host: localhost:3000\nUser-Agent: curl/8\n");

  plan = PlanRequest("GET", {{"x-ok", "1"}, {"x-bad", "a\r\nInjected: 1"}}, std::nullopt, 3000, "D");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message, R"(invalid header field value for "X-Bad")");
  plan = PlanRequest("GET", {{"x bad", "1"}}, std::nullopt, 3000, "D");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message, R"(invalid header field name "x bad")");
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST(Base64BodySink, PiecesOfAnySizeEncodeLikeTheWhole) {
  const std::string data = pattern(1000);
  for (std::size_t step : {1u, 2u, 4u, 5u, 64u, 999u}) {
    Base64BodySink sink(1 << 20);
    for (std::size_t i = 0; i < data.size(); i += step)
      EXPECT_TRUE(sink.Append(std::string_view(data).substr(i, step)));
    EXPECT_EQ(sink.Size(), data.size());
    EXPECT_EQ(sink.Finish(), Base64Encode(data)) << "step " << step;
  }
}

TEST(Base64BodySink, CutsAtTheLimit) {
  const std::string data = pattern(100);
  Base64BodySink sink(10);
  EXPECT_TRUE(sink.Append(std::string_view(data).substr(0, 7)));
  EXPECT_FALSE(sink.Full());
  EXPECT_FALSE(sink.Append(std::string_view(data).substr(7, 5)));  // 2 of these 5 are dropped
  EXPECT_TRUE(sink.Full());
  EXPECT_FALSE(sink.Append("x"));
  EXPECT_EQ(sink.Finish(), Base64Encode(data.substr(0, 10)));
}


TEST(GzipDecoder, DecodesAcrossPiecesAndMembers) {
  const std::string a = pattern(200000);
  const std::string b = "second member";
  const std::string compressed = GzipOf(a) + GzipOf(b);
  for (std::size_t step : std::initializer_list<std::size_t>{1, 7, 4096, compressed.size()}) {
    GzipDecoder gz;
    std::string out;
    for (std::size_t i = 0; i < compressed.size(); i += step) {
      auto err = gz.Write(std::string_view(compressed).substr(i, step), [&](std::string_view piece) {
        out.append(piece);
        return true;
      });
      ASSERT_FALSE(err) << err->message;
    }
    EXPECT_FALSE(gz.Finish());
    EXPECT_EQ(out, a + b) << "step " << step;
  }
}

TEST(GzipDecoder, ReportsTruncatedAndCorruptInput) {
  const std::string compressed = GzipOf(pattern(5000));
  auto sinkAll = [](std::string_view) { return true; };
  {
    GzipDecoder gz;
    EXPECT_FALSE(gz.Write(std::string_view(compressed).substr(0, compressed.size() / 2), sinkAll));
    auto err = gz.Finish();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "gzip: unexpected EOF");
  }
  {
    GzipDecoder gz;
    auto err = gz.Write("this is not gzip at all", sinkAll);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("gzip: ", 0), 0u) << err->message;
  }
  {
    // The consumer can stop early; nothing more is handed out.
    GzipDecoder gz;
    std::size_t calls = 0;
    EXPECT_FALSE(gz.Write(GzipOf(pattern(100000)), [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
  }
}

TEST(IdlePool, HoldsTwoHandsOutNewestAndForgetsExpired) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  IdlePool<int> pool(2, 90s);
  const Clock::time_point t0{};
  EXPECT_TRUE(pool.Put(1, t0));
  EXPECT_TRUE(pool.Put(2, t0 + 10s));
  EXPECT_FALSE(pool.Put(3, t0 + 11s));  // full: the caller closes it
  EXPECT_EQ(pool.Take(t0 + 20s), 2);
  EXPECT_EQ(pool.Take(t0 + 20s), 1);
  EXPECT_EQ(pool.Take(t0 + 20s), std::nullopt);

  EXPECT_TRUE(pool.Put(1, t0));
  EXPECT_TRUE(pool.Put(2, t0 + 50s));
  EXPECT_EQ(pool.Take(t0 + 95s), 2);             // 45 s idle
  EXPECT_EQ(pool.Take(t0 + 95s), std::nullopt);  // 1 was idle 95 s: dropped
  EXPECT_EQ(pool.Size(), 0u);

  EXPECT_TRUE(pool.Put(7, t0));
  EXPECT_TRUE(pool.Contains(7));
  EXPECT_TRUE(pool.Remove(7));
  EXPECT_FALSE(pool.Remove(7));
}

}  // namespace
}  // namespace burrow::agent
