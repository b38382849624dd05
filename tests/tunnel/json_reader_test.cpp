#include "tunnel/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burrow::tunnel::json {
namespace {

constexpr std::string_view kKeys[] = {"s"};

// Reads {"s": <literal>} and returns the decoded text of "s".
std::string decode(const std::string& literal, bool* ok = nullptr) {
  std::string s;
  const std::string doc = "{\"s\":" + literal + "}";
  Reader r(doc);
  r.readDocument(kKeys, [&](int) { r.readText(s); });
  if (ok) *ok = r.ok();
  return s;
}

bool syntaxOk(std::string_view text) {
  Reader r(text);
  r.readDocument({}, [](int) {});
  return r.syntaxOk();
}

TEST(JsonReader, DecodesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", ""},
      {R"("\u0041b")", "Ab"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00 \ud83d\ude00")", "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80 </>\"", "\xC3\xA9\xF0\x9F\x98\x80 </>"},
      // An escaped surrogate without its partner becomes U+FFFD; what
      // follows it is read on its own.
      {R"("\uD83D")", "\xEF\xBF\xBD"},
      {R"("\uDE00x")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uD83D\n")", "\xEF\xBF\xBD\n"},
      // Each byte that is not part of well-formed UTF-8 becomes U+FFFD.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [literal, text] : cases) {
    bool ok = false;
    EXPECT_EQ(decode(literal, &ok), text) << literal;
    EXPECT_TRUE(ok) << literal;
  }
}

// The word-at-a-time scan must stop at an escape, a quote, a control byte
// or a non-ASCII byte wherever it sits in a word.
TEST(JsonReader, FindsSpecialBytesAtEveryPosition) {
  const std::pair<std::string, std::string> specials[] = {
      {"\\n", "\n"}, {"\\u0041", "A"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [raw, decoded] : specials) {
    for (std::size_t pos = 0; pos <= 20; ++pos) {
      const std::string before(pos, 'a');
      const std::string after(20 - pos, 'b');
      EXPECT_EQ(decode("\"" + before + raw + after + "\""), before + decoded + after) << pos;
    }
  }
  for (std::size_t pos = 0; pos <= 20; ++pos) {
    bool ok = true;
    decode("\"" + std::string(pos, 'a') + "\x01" + std::string(20 - pos, 'b') + "\"", &ok);
    EXPECT_FALSE(ok) << "raw control byte at " << pos;
    EXPECT_FALSE(syntaxOk("{\"x\":\"" + std::string(pos, 'a') + "\x01" + std::string(20 - pos, 'b') + "\"}"))
        << "raw control byte skipped at " << pos;
  }
}

TEST(JsonReader, ChecksSyntaxOfEveryValue) {
  const char* valid[] = {
      "{}",
      " \t\r\n{ } \r\n",
      "null",
      "[]",
      "5",
      R"({"":1})",
      R"({"a":[1,-2.5e+3,0.5E-2,-0,true,false,null,{"b":[[]]},"x\u00e9\"\\"]})",
      R"({"a" : { "b" : [ 1 , { } ] } , "c":"d"})",
      R"({"a":1,"a":2})",
  };
  for (const char* text : valid) EXPECT_TRUE(syntaxOk(text)) << text;

  const char* invalid[] = {
      "", " ", "{", "}", "{}}", "{} {}", "{}x", "{} null", "nul", "nulll",
      R"({"a":1,})", R"({,})", R"({"a" 1})", R"({"a":})", R"({"a"})", R"({a:1})", R"({'a':1})",
      R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":-})", R"({"a":1e})", R"({"a":1e+})",
      R"({"a":+1})", R"({"a":0x1})", R"({"a":NaN})", R"({"a":tru})", R"({"a":True})",
      R"({"a":"x\q"})", R"({"a":"\u12G4"})", R"({"a":"\u12"})", R"({"a":"unterminated})",
      R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":[1}})", R"({"a":{"b"}})", R"({"a":{"b":1]})",
      R"({"a":{"b":1,}})", R"([1,2)", "{\"a\":\"x\ny\"}",
  };
  for (const char* text : invalid) EXPECT_FALSE(syntaxOk(text)) << text;
  EXPECT_FALSE(syntaxOk(std::string_view("{\"a\":1}\0", 8)));
}

TEST(JsonReader, LimitsNestingDepth) {
  // The object around the array counts as one level.
  auto nested = [](std::size_t arrays) {
    return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(syntaxOk(nested(kMaxDepth - 1)));
  EXPECT_FALSE(syntaxOk(nested(kMaxDepth)));
  // Far deeper than any stack would take by recursion; must fail, not crash.
  EXPECT_FALSE(syntaxOk(std::string(5'000'000, '[')));
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(syntaxOk(objects + "1" + std::string(200'000, '}')));
}

TEST(JsonReader, MatchesKeysExactlyThenWithoutCase) {
  constexpr std::string_view keys[] = {"requestId", "RequestID", "subdomain", "k"};
  const std::pair<std::string, int> cases[] = {
      {"requestId", 0},
      {"RequestID", 1},            // an exact match beats an earlier folded one
      {"REQUESTID", 0},            // otherwise the first key that folds equal
      {"requestid", 0},
      {"SUBDOMAIN", 2},
      {"\xC5\xBFubdomain", 2},     // U+017F LONG S folds to "s"
      {"\xE2\x84\xAA", 3},         // U+212A KELVIN SIGN folds to "k"
      {"\xC3\xA9", -1},
      {"subdomain ", -1},
      {"subdomai", -1},
      {"", -1},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(matchKey(name, keys), index) << name;
}

// Reads {"a": <value>} as a list of texts.
struct TextList {
  bool array = false;  // readArray's answer
  std::vector<std::string> items;
  bool ok = false;
  bool syntaxOk = false;
};
TextList readList(const std::string& value) {
  constexpr std::string_view keys[] = {"a"};
  TextList out;
  const std::string doc = "{\"a\":" + value + "}";
  Reader r(doc);
  r.readDocument(keys, [&](int) {
    out.array = r.readArray([&] { r.readText(out.items.emplace_back()); });
  });
  out.ok = r.ok();
  out.syntaxOk = r.syntaxOk();
  return out;
}

TEST(JsonReader, ReadsArraysElementByElement) {
  const struct {
    std::string value;
    bool array;
    std::vector<std::string> items;
    bool ok;
  } cases[] = {
      {"[]", true, {}, true},
      {" [ ] ", true, {}, true},
      {R"(["x"])", true, {"x"}, true},
      {R"([ "x" , null ,"y\n" ])", true, {"x", "", "y\n"}, true},
      {"null", false, {}, true},
      // An element of another kind is a mismatch; the rest is still read.
      {R"(["x",1,"z"])", true, {"x", "", "z"}, false},
      {R"({"x":1})", false, {}, false},
      {R"("x")", false, {}, false},
  };
  for (const auto& c : cases) {
    const TextList got = readList(c.value);
    EXPECT_TRUE(got.syntaxOk) << c.value;
    EXPECT_EQ(got.array, c.array) << c.value;
    EXPECT_EQ(got.items, c.items) << c.value;
    EXPECT_EQ(got.ok, c.ok) << c.value;
  }
  for (const char* bad : {"[", R"(["x",])", R"(["x" "y"])", R"(["x"})", R"([,"x"])", R"(["x")"}) {
    const TextList got = readList(bad);
    EXPECT_FALSE(got.syntaxOk) << bad;
    EXPECT_FALSE(got.array) << bad;
  }
}

TEST(JsonReader, NestedArraysCountTowardsTheDepthLimit) {
  constexpr std::string_view keys[] = {"a"};
  auto read = [&](std::size_t inner) {
    // The object and the array read by readArray are two levels.
    const std::string doc = "{\"a\":[" + std::string(inner, '[') + std::string(inner, ']') + "]}";
    Reader r(doc);
    r.readDocument(keys, [&](int) { r.readArray([&] { r.skipValue(); }); });
    return r.syntaxOk();
  };
  EXPECT_TRUE(read(kMaxDepth - 2));
  EXPECT_FALSE(read(kMaxDepth - 1));
}

}  // namespace
}  // namespace burrow::tunnel::json
