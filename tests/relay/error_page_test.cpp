/*
 * Checks StatusReason's table of phrases and the HTML that ErrorPage builds. Text a visitor could
 * control is entity-escaped, control bytes are removed, and invalid UTF-8 becomes U+FFFD. The
 * whole page must stay valid UTF-8.
 */
#include "relay/error_page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"

namespace burrow::relay {
namespace {

TEST(StatusReason, NamesTheRelaysOwnStatuses) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {299, ""},  // a status the local app may use without a registered phrase
      {0, ""},
  };
  // A status outside the table gives an empty phrase instead of a made-up one.
  for (const auto& [status, reason] : cases) EXPECT_EQ(StatusReason(status), reason) << status;
}

TEST(ErrorPage, EscapesWhatTheVisitorControls) {
  struct Case {
    std::string host;       // as a visitor could send it
    std::string escaped;    // how it must appear in the page
    std::string forbidden;  // what must not appear
  };
  // The ESC and 0x01 bytes are removed entirely rather than escaped. A lone 0xE9 is not valid
  // UTF-8 and becomes EF BF BD, while an already valid two-byte é passes untouched.
  const Case cases[] = {
      {"<script>alert(1)</script>.example.com", "&lt;script&gt;alert(1)&lt;/script&gt;.example.com",
       "<script>"},
      {"a\"onmouseover=\"x", "a&quot;onmouseover=&quot;x", "\"onmouseover"},
      {"a'b&c", "a&#39;b&amp;c", "'b&c"},
      {"a\x1b[31mb\x01", "a[31mb", "\x1b"},
      {"caf\xE9.example", "caf\xEF\xBF\xBD.example", "\xE9."},  // Latin-1 byte: U+FFFD
      {"\xC3\xA9t\xC3\xA9.example", "\xC3\xA9t\xC3\xA9.example", "\xEF\xBF\xBD"},  // valid UTF-8 kept
  };
  for (const auto& c : cases) {
    const std::string page = ErrorPage(404, "Tunnel not found", "No tunnel is live for " + c.host + ".");
    EXPECT_NE(page.find("<p>No tunnel is live for " + c.escaped + ".</p>"), std::string::npos) << page;
    // The forbidden text proves that the raw form appears nowhere in the page, not only that an
    // escaped copy exists.
    EXPECT_EQ(page.find(c.forbidden), std::string::npos) << c.host;
    EXPECT_TRUE(IsValidUtf8(page)) << c.host;
  }
}

TEST(ErrorPage, CarriesStatusTitleAndDetail) {
  const std::string page = ErrorPage(504, "No answer <in time>", "The local app did not answer within 30 s.");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<title>504 Gateway Timeout</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>No answer &lt;in time&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>The local app did not answer within 30 s.</p>"), std::string::npos);
  // 299 has no phrase, so the title is the bare number with no trailing space.
  EXPECT_NE(ErrorPage(299, "t", "d").find("<title>299</title>"), std::string::npos);
}

}  // namespace
}  // namespace burrow::relay
