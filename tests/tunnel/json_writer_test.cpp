#include "tunnel/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace burrow::tunnel::json {
namespace {

std::string asJson(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

struct EscapeCase {
  std::string in;
  std::string out;  // without the quotes
};

TEST(JsonWriter, EscapesStrings) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text / path?q=1", "plain text / path?q=1"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"<a>&", "\\u003ca\\u003e\\u0026"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 unchanged
      {"\xE2\x80\xA8x\xE2\x80\xA9", "\\u2028x\\u2029"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays as it is
      // One \ufffd per byte that is not part of well-formed UTF-8.
      {"a\xFF" "b", "a\\ufffdb"},
      {"\x80", "\\ufffd"},
      {"\xC3", "\\ufffd"},
      {"\xE2\x82" "a", "\\ufffd\\ufffda"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},              // overlong "/"
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},   // overlong
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},   // encoded surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},   // cut short
      {"\xE2\x80\xA8\xE2\x80", "\\u2028\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asJson(c.in), "\"" + c.out + "\"") << c.in;
  }
}

// The minimal form escapes only what JSON requires and keeps every other
// byte, broken UTF-8 and HTML's special characters included.
TEST(JsonWriter, EscapesMinimallyWhenAsked) {
  const EscapeCase cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x1f\x7f", 3), "\\u0000\\u001f\x7f"},
      {"GET \"/a?x=1&y=<2>\"", "GET \\\"/a?x=1&y=<2>\\\""},
      {"\xC3\xA9\xE2\x80\xA8\xFF", "\xC3\xA9\xE2\x80\xA8\xFF"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendStringMinimal(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.in;
  }
}

// The word-at-a-time scan must find a special byte at any position of a
// word and in the tail after the last whole word.
TEST(JsonWriter, FindsSpecialBytesAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"}, {"\"", "\\\""}, {"\x1f", "\\u001f"}, {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA9", "\\u2029"},
  };
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t pos = 0; pos <= 20; ++pos) {
      const std::string before(pos, 'a');
      const std::string after(20 - pos, 'b');
      EXPECT_EQ(asJson(before + raw + after), "\"" + before + escaped + after + "\"") << pos;
    }
  }
}

TEST(JsonWriter, WritesIntegersInDecimal) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {404, "404"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : cases) {
    std::string out = "x";
    appendInt(out, v);
    EXPECT_EQ(out, "x" + text);
  }
}

TEST(JsonWriter, WritesMapsInByteOrder) {
  std::string out;
  appendTextMap(out, {});
  EXPECT_EQ(out, "{}");

  out.clear();
  appendTextMap(out, {{"vary", "Accept"}, {"\xC3\xA9t\xC3\xA9", "1"}, {"Date", "d"}, {"content-type", "<b>"}, {"z", ""}});
  // Upper case before lower case, non-ASCII after ASCII; names escape too.
  EXPECT_EQ(out, "{\"Date\":\"d\",\"content-type\":\"\\u003cb\\u003e\",\"vary\":\"Accept\",\"z\":\"\",\"\xC3\xA9t\xC3\xA9\":\"1\"}");
}

}  // namespace
}  // namespace burrow::tunnel::json
