// Letter case and byte quoting: protocol rules that must not follow the
// locale or Unicode.
#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/quote.hpp"

namespace burrow {
namespace {

TEST(AsciiTest, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(LowerAscii("Content-TYPE: X-Y_9"), "content-type: x-y_9");
  EXPECT_EQ(LowerAscii("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été": bytes above 0x7F stay
  EXPECT_EQ(LowerAscii("@[`{"), "@[`{");                             // neighbours of A-Z and a-z

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Host", "host", true},         {"UPGRADE", "upgrade", true}, {"", "", true},
      {"host", "hos", false},         {"@", "`", false},            {"[", "{", false},
      {"\xE2\x84\xAA", "k", false},  // the Kelvin sign is not "k" here
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(QuoteBytesTest, EverythingButPrintableAsciiIsEscaped) {
  EXPECT_EQ(QuoteBytes("ws://h/p?q=1"), "\"ws://h/p?q=1\"");
  EXPECT_EQ(QuoteBytes("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteBytes("h\n\x7f\xC3\xA9"), "\"h\\x0a\\x7f\\xc3\\xa9\"");
  // The same text through Quote keeps its UTF-8 and names the line feed.
  EXPECT_EQ(Quote("h\n\xC3\xA9"), "\"h\\n\xC3\xA9\"");
}

}  // namespace
}  // namespace burrow
