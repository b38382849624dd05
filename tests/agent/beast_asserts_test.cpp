// Boost 1.81's HTTP parser asserts on a valid answer: an empty chunked
// body, "0\r\n\r\n", whose bytes arrive one at a time. This file is built with
// assertions on (no NDEBUG) and the project's Boost definitions, header-only,
// so the test aborts if those definitions ever stop switching the
// assertion off.
#ifdef NDEBUG
#error "built without NDEBUG on purpose"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <string>

namespace http = boost::beast::http;

TEST(BeastAsserts, EmptyChunkedBodyReadOneByteAtATimeCompletes) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  std::string pending;
  for (char c : answer) {
    pending += c;
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == http::error::need_more) ec = {};
    ASSERT_FALSE(ec) << ec.message();
    pending.erase(0, used);
  }
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.get().body(), "");
}
