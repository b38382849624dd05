// Integer reading and the quoted forms used in messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cli/command_impl.hpp"

namespace burrow::cli {
namespace {

// ParseInt accepts an optional sign, 0x, 0o and 0b prefixes in either case, a leading 0 meaning
// octal, and single underscores between digits. For example, "0_10" reads as octal 10, giving 8.
// The 64-bit limits are accepted exactly.
TEST(ParseIntTest, AcceptedForms) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"3000", 3000},
      {"+42", 42},
      {"-5", -5},
      {"010", 8},
      {"0_10", 8},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1_01", 5},
      {"3_000", 3000},
      {"1_2_3", 123},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()},
  };
  // ASSERT stops the test before *r is read from a failed result.
  for (const auto& c : cases) {
    auto r = ParseInt(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Two reasons occur: invalid syntax for bad characters, misplaced or doubled underscores, or an
// empty number, and out of range for valid digits beyond 64 bits. "99999999999999999999x" is both
// too large and malformed, yet it reports syntax.
TEST(ParseIntTest, Rejections) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"0b2", "parsing \"0b2\": invalid syntax"},
      {"12a", "parsing \"12a\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"0x_1", "parsing \"0x_1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"0x10000000000000000", "parsing \"0x10000000000000000\": value out of range"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text);
    // The streamed *r is only evaluated when parsing unexpectedly succeeded.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().message, c.reason);
  }
}

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("t\tn\nz\x01\x7f"), "\"t\\tn\\nz\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\"");  // kept as UTF-8
  EXPECT_EQ(Quote("\xFF" "a\xC3"), "\"\\xffa\\xc3\"");                          // not UTF-8
  EXPECT_EQ(Quote("\xC2\x85"), "\"\\u0085\"");                                   // C1 control
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  // QuoteChar takes a code point and writes 0xE9 as the two UTF-8 bytes shown, not as a single
  // byte.
  EXPECT_EQ(QuoteChar(0xE9), "'\xC3\xA9'");
  EXPECT_EQ(QuoteList({}), "[]");
  // In these cases an element goes in backticks unless it holds a backtick or a line feed; those
  // use Quote's double-quoted form. A tab alone still gets backticks.
  EXPECT_EQ(QuoteList({"a b", "x`y", "t\tab", "nl\n"}), "[`a b` \"x`y\" `t\tab` \"nl\\n\"]");
}

// Insertions, deletions and substitutions each cost one, so "sahre" needs 2, since swapping two
// letters takes two substitutions.
TEST(LevenshteinTest, Distances) {
  EXPECT_EQ(Levenshtein("", ""), 0u);
  EXPECT_EQ(Levenshtein("share", ""), 5u);
  EXPECT_EQ(Levenshtein("shar", "share"), 1u);
  EXPECT_EQ(Levenshtein("sahre", "share"), 2u);
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace burrow::cli
