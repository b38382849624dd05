#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace burrow {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};

// RFC 4648 section 10, plus bytes that reach the top of the alphabet.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.encoded) << v.plain;
    auto decoded = Base64Decode(v.encoded);
    ASSERT_TRUE(decoded.ok()) << v.encoded << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, v.plain);
  }
}

TEST(Base64, ChunkedAppendMatchesWholeEncoding) {
  std::mt19937 rng(7);
  std::string data(10'000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string whole = Base64Encode(data);

  std::string out = "prefix:";
  for (std::size_t off = 0; off < data.size(); off += 999) {
    Base64EncodeAppend(out, std::string_view(data).substr(off, 999));
  }
  EXPECT_EQ(out, "prefix:" + whole);

  // Every length through a few quanta, each remainder of 3.
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string part = data.substr(0, n);
    auto back = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, part) << n;
  }
}

TEST(Base64, SkipsLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"\nZ\rm\n9\nv", "foo"},
      {"Zg=\n=", "f"},
      {"Zm8=\r\n", "fo"},
      {"\r\n", ""},
  };
  for (const auto& [text, plain] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, NamesOffsetOfFirstBadByte) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"Zm9v!mFy", 4},        // outside the alphabet
      {"Zm9v YmFy", 4},       // blanks are not skipped
      {"Zm9vYmFy\t", 8},
      {"Zm9-", 3},            // URL-safe alphabet is not standard
      {"Zm9_", 3},
      {"Zg", 0},              // padding required: offset of the cut quantum
      {"Zm9vZg", 4},
      {"Zm8", 0},
      {"Zm\r\n8", 0},
      {"Zg=", 3},             // second "=" missing at the end
      {"Zg=x", 3},            // ... or replaced
      {"=AAA", 0},            // "=" in first or second place
      {"Z===", 1},
      {"Zm8=Zm9v", 4},        // data after the padding
      {"Zg==\r\n=", 6},
      {"Zm9v\xC3\xA9", 4},
  };
  for (const auto& [text, offset] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte " + std::to_string(offset)) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthUpTo300) {
  std::mt19937 rng(11);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string part = data.substr(0, n);
    const std::string text = Base64Encode(part);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << n;
    ASSERT_EQ(*back, part) << n;
  }
}

// The decoder takes whole quanta fast and falls back to a careful path for
// anything else: a bad byte or a line break at any place, fast path or not,
// is seen where it is.
TEST(Base64, BadByteOrLineBreakAtEveryOffset) {
  std::string plain(48, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 41 + 5);
  const std::string text = Base64Encode(plain);  // 64 characters, no padding
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string bad = text;
    bad[at] = '!';
    auto decoded = Base64Decode(bad);
    ASSERT_FALSE(decoded.ok()) << at;
    EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte " + std::to_string(at));

    std::string broken = text;
    broken.insert(at, "\r\n");
    auto joined = Base64Decode(broken);
    ASSERT_TRUE(joined.ok()) << at;
    EXPECT_EQ(*joined, plain) << at;
  }
}

TEST(Base64, AcceptsNonZeroTrailingBits) {
  // Not canonical ("Zg==" is), but the bits that do not fit are dropped.
  auto decoded = Base64Decode("Zh==");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, "f");
}

}  // namespace
}  // namespace burrow
