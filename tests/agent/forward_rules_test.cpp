// The forwarder's decisions and texts, with plain values: retry, reuse,
// gzip, header mapping, failure texts and the kept addresses of localhost.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/forward_addresses.hpp"
#include "agent/forward_errors.hpp"
#include "agent/forward_rules.hpp"

namespace burrow::agent {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

ResponseFields fieldsOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  ResponseFields f;
  for (const auto& [name, value] : lines) f.Add(name, value);
  return f;
}

TEST(ResponseHeaders, LowerCasedHopByHopDroppedRepeatsJoined) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    bool gunzipped;
    HeaderMap want;
  };
  const Case cases[] = {
      {{{"Content-Type", "text/html"}, {"X-Custom", "a"}}, false,
       {{"content-type", "text/html"}, {"x-custom", "a"}}},
      {{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}}, false,
       {{"set-cookie", "a=1, b=2, c=3"}}},
      {{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"}, {"Vary", "Accept"}},
       false,
       {{"vary", "Accept"}}},
      {{{"Content-Encoding", "gzip"}, {"Content-Length", "20"}, {"ETag", "\"x\""}}, false,
       {{"content-encoding", "gzip"}, {"content-length", "20"}, {"etag", "\"x\""}}},
      {{{"Content-Encoding", "gzip"}, {"Content-Length", "20"}, {"ETag", "\"x\""}}, true,
       {{"etag", "\"x\""}}},
      {{{"X-Empty", ""}}, false, {{"x-empty", ""}}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollectResponseHeaders(fieldsOf(c.lines), c.gunzipped), c.want);
  }
}

TEST(ResponseHeaders, FirstValueAnyCaseAndClearForTheNextHead) {
  ResponseFields f = fieldsOf({{"Vary", "a"}, {"CONTENT-ENCODING", "gzip"}, {"content-encoding", "br"}});
  EXPECT_EQ(f.First("content-encoding"), "gzip");
  EXPECT_EQ(f.First("content-type"), "");
  f.Clear();
  f.Add("Content-Type", "text/plain");
  ASSERT_EQ(f.Size(), 1u);
  EXPECT_EQ(f.Name(0), "Content-Type");
  EXPECT_EQ(f.Value(0), "text/plain");
  EXPECT_EQ(f.First("content-encoding"), "");
}

TEST(ForwardDecisions, OnlyASafeRequestOnAReusedSilentConnectionIsSentAgain) {
  struct Case {
    bool timedOut, reused, safe, started;
    HeadFailureAction want;
  };
  using A = HeadFailureAction;
  const Case cases[] = {
      {false, true, true, false, A::kRetryFresh},
      {false, false, true, false, A::kFail},  // a fresh connection failed: nothing to blame on the pool
      {false, true, false, false, A::kFail},  // POST is not repeated
      {false, true, true, true, A::kFail},    // part of an answer came
      {true, true, true, false, A::kTimedOut},
      {true, false, false, true, A::kTimedOut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterHeadFailure(c.timedOut, c.reused, c.safe, c.started), c.want)
        << c.timedOut << c.reused << c.safe << c.started;
  }
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_TRUE(IsSafeToRepeat(m)) << m;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "get", "CONNECT"})
    EXPECT_FALSE(IsSafeToRepeat(m)) << m;
}

TEST(ForwardDecisions, GzipIsDecodedOnlyWhenWeAskedAndABodyFollows) {
  struct Case {
    bool added, doneWithHead;
    std::string encoding;
    bool want;
  };
  const Case cases[] = {
      {true, false, "gzip", true},   {true, false, "GZip", true}, {false, false, "gzip", false},
      {true, true, "gzip", false},   {true, false, "br", false},  {true, false, "", false},
      {true, false, "gzip, br", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldGunzip(c.added, c.doneWithHead, c.encoding), c.want) << c.encoding;
  }
}

TEST(ForwardDecisions, OnlyACleanlyEndedExchangeKeepsItsConnection) {
  const ExchangeEnd clean{.status = 200, .bodyRead = true, .keepAlive = true};
  EXPECT_TRUE(CanReuse(clean));
  struct Case {
    const char* name;
    ExchangeEnd end;
  };
  auto with = [&](auto change) {
    ExchangeEnd e = clean;
    change(e);
    return e;
  };
  const Case spoiled[] = {
      {"body unread", with([](ExchangeEnd& e) { e.bodyRead = false; })},
      {"body cut", with([](ExchangeEnd& e) { e.bodyCut = true; })},
      {"server closes", with([](ExchangeEnd& e) { e.keepAlive = false; })},
      {"request asked to close", with([](ExchangeEnd& e) { e.requestClose = true; })},
      {"body never sent", with([](ExchangeEnd& e) { e.bodyUnsent = true; })},
      {"bytes beyond the answer", with([](ExchangeEnd& e) { e.bytesLeftOver = true; })},
      {"switched protocols", with([](ExchangeEnd& e) { e.status = 101; })},
  };
  for (const auto& c : spoiled) EXPECT_FALSE(CanReuse(c.end)) << c.name;
}

TEST(ForwardErrors, EachKindReadsAsTheUserSeesIt) {
  struct Case {
    ForwardFailure kind;
    FailureDetail detail;
    std::string want;
  };
  const Case cases[] = {
      {ForwardFailure::kDecodeBody, {.cause = Error("illegal base64 data at input byte 4")},
       "decode body: illegal base64 data at input byte 4"},
      {ForwardFailure::kBuildRequest, {.cause = Error("invalid method \"G T\"")},
       "build request: invalid method \"G T\""},
      {ForwardFailure::kNotRunning, {.port = 3000},
       "port 3000 is not running \xe2\x80\x94 start your local server first"},
      {ForwardFailure::kTimedOut, {}, "local server timed out after 25s"},
      {ForwardFailure::kRequestFailed,
       {.cause = Error("unexpected EOF"), .method = "POST", .url = "http://localhost:3000/a"},
       "request failed: Post \"http://localhost:3000/a\": unexpected EOF"},
      {ForwardFailure::kRequestFailed,
       {.cause = Error("x"), .method = "", .url = "http://localhost:3000/"},
       "request failed: Get \"http://localhost:3000/\": x"},
      {ForwardFailure::kReadResponse, {.cause = Error("unexpected EOF")}, "read response: unexpected EOF"},
  };
  for (const auto& c : cases) {
    const Error e = ForwardError(c.kind, c.detail);
    EXPECT_EQ(e.message, c.want);
  }
  // A wrapping text keeps the code of what it wraps.
  const auto badData = std::make_error_code(std::errc::illegal_byte_sequence);
  const Error wrapped =
      ForwardError(ForwardFailure::kReadResponse, {.cause = Error("gzip: invalid header", badData)});
  EXPECT_EQ(wrapped.message, "read response: gzip: invalid header");
  EXPECT_EQ(wrapped.code, badData);
}

TEST(ForwardErrors, CausesFromErrorCodes) {
  const auto parserError = http::make_error_code(http::error::bad_version);
  const std::string malformed = "malformed HTTP response: " + parserError.message();
  struct Case {
    boost::system::error_code ec;
    std::string head, body;
  };
  const Case cases[] = {
      {http::error::end_of_stream, "server closed the connection without answering", "unexpected EOF"},
      {http::error::partial_message, "unexpected EOF", "unexpected EOF"},
      {http::error::header_limit, "response head larger than 1048576 bytes",
       "malformed HTTP response: " + http::make_error_code(http::error::header_limit).message()},
      {parserError, malformed, malformed},
      {boost::beast::error::timeout, boost::beast::make_error_code(boost::beast::error::timeout).message(),
       "timed out while the body was still arriving"},
      {http::error::buffer_overflow,
       "malformed HTTP response: " + http::make_error_code(http::error::buffer_overflow).message(),
       "chunk header or trailer larger than 1048576 bytes"},
      {boost::asio::error::connection_reset,
       boost::asio::error::make_error_code(boost::asio::error::connection_reset).message(),
       boost::asio::error::make_error_code(boost::asio::error::connection_reset).message()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadCause(c.ec, 1 << 20), c.head) << c.ec.message();
    EXPECT_EQ(BodyCause(c.ec, 1 << 20), c.body) << c.ec.message();
  }
  const auto refused = boost::asio::error::make_error_code(boost::asio::error::connection_refused);
  EXPECT_EQ(ConnectCause(8080, refused), "dial tcp localhost:8080: " + refused.message());
  EXPECT_EQ(InvalidPortCause(70000), "dial tcp: address 70000: invalid port");
  const auto notFound = boost::asio::error::make_error_code(boost::asio::error::host_not_found);
  EXPECT_EQ(LookupCause(notFound), "dial tcp: lookup localhost: " + notFound.message());
}

TEST(LocalAddresses, KeptForAWhileForgottenOnFailureLastAcceptedFirst) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  AddressCache<int> cache(60s);
  EXPECT_EQ(cache.Fresh(t0), nullptr);  // nothing looked up yet

  cache.Store({6, 4}, t0);
  ASSERT_NE(cache.Fresh(t0 + 59s), nullptr);
  EXPECT_EQ(*cache.Fresh(t0 + 59s), (std::vector<int>{6, 4}));
  EXPECT_EQ(cache.Fresh(t0 + 60s), nullptr);  // old enough to ask again

  cache.Prefer(4);
  EXPECT_EQ(*cache.Fresh(t0 + 1s), (std::vector<int>{4, 6}));
  cache.Prefer(9);  // not among them: nothing moves
  EXPECT_EQ(*cache.Fresh(t0 + 1s), (std::vector<int>{4, 6}));

  cache.Forget();
  EXPECT_EQ(cache.Fresh(t0 + 1s), nullptr);
}

}  // namespace
}  // namespace burrow::agent
