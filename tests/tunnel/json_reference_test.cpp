// Differential checks against Boost.JSON, used here only as a reference
// parser and serialiser for valid input. It is built header-only in this
// one file.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::tunnel::json {
namespace {

namespace bj = boost::json;

constexpr std::string_view kKeys[] = {"s"};

std::string readTextMember(std::string_view doc, bool& ok) {
  std::string s;
  Reader r(doc);
  r.readDocument(kKeys, [&](int) { r.readText(s); });
  ok = r.ok();
  return s;
}

// Characters that stress escaping: ASCII controls and specials, and UTF-8 of
// every length, U+2028/9 and the replacement character included.
std::string randomValidText(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "a", "Z", " ", "/", "\"", "\\", "<", ">", "&", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f", "\x7f",
      "\xC3\xA9", "\xDF\xBF", "\xE2\x82\xAC", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBF\xBD", "\xEF\xBF\xBF",
      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "0123456789abcdef",
  };
  std::string s;
  const auto n = rng() % 40;
  for (unsigned i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      s.push_back('\0');
    } else {
      s += kPieces[rng() % std::size(kPieces)];
    }
  }
  return s;
}

TEST(JsonReference, WrittenStringsParseBackUnchanged) {
  std::mt19937 rng(1);
  for (int i = 0; i < 3000; ++i) {
    const std::string s = randomValidText(rng);
    std::string doc = "{\"s\":";
    appendString(doc, s);
    doc += "}";

    boost::system::error_code ec;
    const bj::value v = bj::parse(doc, ec);
    ASSERT_FALSE(ec) << doc;
    EXPECT_EQ(std::string_view(v.at("s").as_string()), s);

    // And our reader reads back what we wrote, and what Boost writes.
    bool ok = false;
    EXPECT_EQ(readTextMember(doc, ok), s);
    EXPECT_TRUE(ok);
    EXPECT_EQ(readTextMember(bj::serialize(v), ok), s);
    EXPECT_TRUE(ok);

    // Nothing HTML-sensitive and no raw U+2028/9 in our output.
    EXPECT_EQ(doc.find_first_of("<>&"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("\xE2\x80\xA8"), std::string::npos);
  }
}

// With arbitrary bytes the writer and the reader must agree on where U+FFFD
// goes, and the writer's output must be valid JSON (Boost checks UTF-8).
TEST(JsonReference, InvalidBytesReplacedAlikeBothWays) {
  std::mt19937 rng(2);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const auto n = rng() % 24;
    for (unsigned k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(0x20 + rng() % 0xE0);
      if (c == '"' || c == '\\') c = 'x';
      s.push_back(static_cast<char>(c));
    }
    std::string written;
    appendString(written, s);
    boost::system::error_code ec;
    const bj::value v = bj::parse(written, ec);
    ASSERT_FALSE(ec) << written;

    bool ok = false;
    EXPECT_EQ(readTextMember("{\"s\":\"" + s + "\"}", ok), std::string_view(v.as_string()));
    EXPECT_TRUE(ok);
  }
}

bj::value randomValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 6 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3: return std::ldexp(static_cast<double>(rng()) / 7.0, static_cast<int>(rng() % 200) - 100);
    case 4: {
      std::string s;
      for (auto n = rng() % 8; n > 0; --n) s.push_back(static_cast<char>(1 + rng() % 127));
      return bj::string(s);
    }
    case 5: {
      bj::array a;
      for (auto n = rng() % 4; n > 0; --n) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      bj::object o;
      for (auto n = rng() % 4; n > 0; --n) o[std::string(1, static_cast<char>('a' + rng() % 26))] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

// Random documents, then the same with one byte deleted, inserted or
// changed: our syntax check must agree with Boost's on every one. The
// documents are ASCII and shallow, so Boost's UTF-8 and depth rules, which
// differ from ours, never come into play.
TEST(JsonReference, SyntaxAgreesWithReference) {
  std::mt19937 rng(3);
  const std::string kNoise = "{}[]:,\"\\ -+.0123456789eEtrufalsn\x01";
  int mutated = 0;
  for (int i = 0; i < 2000; ++i) {
    bj::object top;
    top["type"] = "HTTP_REQUEST";
    top["payload"] = randomValue(rng, 1);
    const std::string doc = bj::serialize(top);

    Reader whole(doc);
    std::string raw;
    whole.readDocument(std::array<std::string_view, 1>{"payload"}, [&](int) { whole.readRaw(raw); });
    ASSERT_TRUE(whole.ok()) << doc;
    EXPECT_EQ(raw, bj::serialize(top["payload"]));

    for (int k = 0; k < 5; ++k) {
      std::string bad = doc;
      const auto at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad.erase(at, 1); break;
        case 1: bad.insert(at, 1, kNoise[rng() % kNoise.size()]); break;
        default: bad[at] = kNoise[rng() % kNoise.size()]; break;
      }
      boost::system::error_code ec;
      bj::parse(bad, ec);
      Reader r(bad);
      r.readDocument({}, [](int) {});
      EXPECT_EQ(r.syntaxOk(), !ec) << bad;
      mutated += ec ? 1 : 0;
    }
  }
  EXPECT_GT(mutated, 1000);  // the mutations did produce broken documents
}

}  // namespace
}  // namespace burrow::tunnel::json
