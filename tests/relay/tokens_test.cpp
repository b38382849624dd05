// Tokens: digests, new tokens, the token file's text form, RFC 3339 times,
// the store's look-up, and the file's load and atomic save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "relay/tokens.hpp"

namespace burrow::relay {
namespace {

namespace fs = std::filesystem;

// Builds a record that passes the file checks, keyed by the digest of token, so a test can look it
// up later by the raw token; plan, subdomain rule and creation time are fixed so the formatted
// lines are predictable.
TokenRecord Record(std::string token, std::string user) {
  TokenRecord r;
  r.digest = TokenDigest(token);
  r.user = std::move(user);
  r.plan = "free";
  r.anySubdomain = true;
  r.created = "2024-05-01T12:00:00Z";
  return r;
}

// Reads the file byte for byte in binary mode, so saved text can be compared exactly, line ends
// included.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the test temporary directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer, and the returned path names the folder it created.
  TempDir() {
    std::string tmpl = testing::TempDir() + "relay_tokens_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    path_ = mkdtemp(name.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Pins the digest for two inputs, the empty one included, so a change of hash or of hex case fails
// here.
TEST(TokenDigestTest, KnownValues) {
  EXPECT_EQ(TokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TokenRecord r;
  r.digest = TokenDigest("abc");
  // id() is the first 12 hex digits of the digest, as the expected value shows.
  EXPECT_EQ(r.id(), "ba7816bf8f01");
}

// Draws 100 tokens and checks length, prefix, alphabet and that none repeats.
TEST(NewTokenTest, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t.ok()) << t.error().message;
    // 32 bytes are 256 bits, which at 6 bits a character is 42 full characters with 4 bits left,
    // so 43 characters without padding, plus the 4 of "blt_".
    ASSERT_EQ(t->size(), 4u + 43u) << *t;  // "blt_" + 32 bytes in unpadded base64url
    EXPECT_TRUE(t->starts_with("blt_")) << *t;
    for (char c : t->substr(4)) {
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
      EXPECT_TRUE(alphabet) << *t;
    }
    // set::insert reports false in .second when the value was already present, which is how a
    // repeat is caught.
    EXPECT_TRUE(seen.insert(*t).second) << "repeated token";
  }
}

// Each row pairs an input with the expected Unix seconds, or nullopt when ParseRfc3339 must reject
// it. 14:00 at +02:00 and 07:30 at -04:30 are both 12:00 UTC, so they share 1714564800 with the Z
// form. Lower-case t and z and a space for T are accepted. 1900 is no leap year, being divisible
// by 100 but not by 400.
TEST(Rfc3339Test, ParseTable) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00Z", 1714564800},
      {"2024-05-01t12:00:00z", 1714564800},
      {"2024-05-01 12:00:00Z", 1714564800},
      {"2024-05-01T14:00:00+02:00", 1714564800},
      {"2024-05-01T07:30:00-04:30", 1714564800},
      {"2024-05-01T12:00:00.999999Z", 1714564800},  // fractions dropped
      {"2024-05-01T12:00:00.5+00:00", 1714564800},
      {"2024-02-29T00:00:00Z", 1709164800},          // leap day
      {"2000-02-29T00:00:00Z", 951782400},           // divisible by 400
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},          // leap second: the next second
      {"9999-12-31T23:59:59Z", 253402300799},
      {"0000-01-01T00:00:00Z", -62167219200},
      // Invalid.
      {"", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00Z", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"2024-05-01X12:00:00Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-00-01T12:00:00Z", std::nullopt},
      {"2024-04-31T12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"1900-02-29T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:61Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00+02", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"2024-05-01T12:00:00+02:60", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {" 2024-05-01T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00ZZ", std::nullopt},
      {"+2024-05-01T12:00:00Z", std::nullopt},
  };
  // The text goes into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.want) << c.text;
}

// Fixed points pin the formatting, then formatted text must parse back to the same second across a
// wide span.
TEST(Rfc3339Test, FormatAndRoundTrip) {
  EXPECT_EQ(FormatRfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(1714564800), "2024-05-01T12:00:00Z");
  EXPECT_EQ(FormatRfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(253402300799), "9999-12-31T23:59:59Z");
  // Starts 800 days before the epoch and runs to about 80 years after it. Each step is a week plus
  // 3671 seconds (1 h 1 min 11 s), so hour, minute and second drift from step to step, and
  // negative times are covered.
  for (std::int64_t t = -86400LL * 800; t < 86400LL * 365 * 80; t += 86400 * 7 + 3671) {
    EXPECT_EQ(ParseRfc3339(FormatRfc3339(t)), t) << t;
  }
}

// Three records cover the field shapes: a default one, one with every optional field set and
// non-ASCII in the user name, and one that allows no subdomain at all.
TEST(TokenFileTest, RoundTrip) {
  TokenRecord a = Record("token-a", "alice");
  TokenRecord b = Record("token-b", "Bob Example \xE2\x80\x94 ops");
  b.plan = "pro plan";
  b.expires = "2030-01-31T00:00:00Z";
  b.anySubdomain = false;
  b.subdomains = {"demo", "api-2"};
  b.domains = {"example.org", "www.example.org"};
  TokenRecord c = Record("token-c", "carol");
  c.anySubdomain = false;  // may hold no subdomain at all
  const std::vector<TokenRecord> records = {a, b, c};

  // Formatting then parsing must keep every field and the record order, and formatting the parsed
  // records again must give the same text byte for byte.
  const std::string text = FormatTokenFile(records);
  EXPECT_TRUE(text.starts_with("# burrowlink-relay tokens v1\n")) << text;
  auto parsed = ParseTokenFile(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TokenRecord& want = records[i];
    const TokenRecord& got = (*parsed)[i];
    EXPECT_EQ(got.digest, want.digest);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.plan, want.plan);
    EXPECT_EQ(got.expires, want.expires);
    EXPECT_EQ(got.anySubdomain, want.anySubdomain);
    EXPECT_EQ(got.subdomains, want.subdomains);
    EXPECT_EQ(got.domains, want.domains);
    EXPECT_EQ(got.created, want.created);
  }
  EXPECT_EQ(FormatTokenFile(*parsed), text);
  // The record line is the fields joined by tabs.
  EXPECT_NE(text.find(b.digest +
                      "\tBob Example \xE2\x80\x94 ops\tpro plan\t2030-01-31T00:00:00Z\tdemo,api-2\t"
                      "example.org,www.example.org\t2024-05-01T12:00:00Z\n"),
            std::string::npos)
      << text;
  // The fields run in order: digest, user, plan, expires, subdomains, domains, created. Here "-"
  // stands for no expiry or an empty list, and "*" for any subdomain.
  EXPECT_NE(text.find(a.digest + "\talice\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\n"),
            std::string::npos);
  // With anySubdomain false and no names, the subdomains field is "-" rather than "*", which is
  // what keeps c apart from a when read back.
  EXPECT_NE(text.find(c.digest + "\tcarol\tfree\t-\t-\t-\t"), std::string::npos);
}

// An empty text and a text of only the header, without its newline, both parse to no records.
TEST(TokenFileTest, EmptyAndHandEdited) {
  auto empty = ParseTokenFile("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto headerOnly = ParseTokenFile("# burrowlink-relay tokens v1");
  ASSERT_TRUE(headerOnly.ok());
  EXPECT_TRUE(headerOnly->empty());

  // A byte order mark, Windows line ends, blank lines, comments, upper-case
  // hex and names, a trailing dot on a domain, an offset time: all read, and
  // normalised.
  const std::string digest = TokenDigest("x");
  // Upper-cases the digest so the parser must fold hex case back to the lower-case form
  // TokenDigest gives.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The record ends in CRLF and is followed by a line of only spaces, which must be skipped like
  // the blank line.
  const std::string text = "\xEF\xBB\xBF# burrowlink-relay tokens v1\r\n\r\n# a note\r\n" + upper +
                           "\tdave\tteam\t2030-01-31T02:00:00+02:00\tDemo,demo\tExample.ORG.\t"
                           "2024-05-01T12:00:00.25Z\r\n   \n";
  auto parsed = ParseTokenFile(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 1u);
  const TokenRecord& r = parsed->front();
  EXPECT_EQ(r.digest, digest);
  // 02:00 at +02:00 is midnight UTC, and times are stored in the Z form.
  EXPECT_EQ(r.expires, "2030-01-31T00:00:00Z");
  EXPECT_FALSE(r.anySubdomain);
  // "Demo,demo" folds to one entry: names are lower-cased and repeats dropped.
  EXPECT_EQ(r.subdomains, std::vector<std::string>{"demo"});
  // The trailing dot is removed and the case lowered.
  EXPECT_EQ(r.domains, std::vector<std::string>{"example.org"});
  // The .25 second fraction is dropped from the created time.
  EXPECT_EQ(r.created, "2024-05-01T12:00:00Z");
}

TEST(TokenFileTest, ErrorsNameTheLine) {
  const std::string header = "# burrowlink-relay tokens v1\n";
  const std::string d = TokenDigest("x");
  const std::string good = d + "\talice\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\n";
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"NoHeader", good,
       "line 1: not a burrowlink-relay token file: the first line must be "
       "\"# burrowlink-relay tokens v1\""},
      {"OtherVersion", "# burrowlink-relay tokens v2\n" + good,
       "line 1: token file format version \"2\" is not supported (this relay reads version 1)"},
      {"SpacesForTabs",
       header + "# c\n" + d + " alice free - * - 2024-05-01T12:00:00Z\n",
       "line 3: want 7 fields separated by tabs, found 1"},
      {"TooManyFields", header + d + "\talice\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\textra\n",
       "line 2: want 7 fields separated by tabs, found 8"},
      {"ShortDigest", header + "abc123\talice\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\n",
       "line 2: digest: want 64 hex digits (the SHA-256 of the token), found \"abc123\""},
      {"EmptyUser", header + d + "\t\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\n",
       "line 2: user: must not be empty"},
      {"ControlInPlan", header + d + "\talice\tfr\x01" "ee\t-\t*\t-\t2024-05-01T12:00:00Z\n",
       "line 2: plan: holds a control character (tabs and line breaks included)"},
      {"BadUtf8", header + d + "\tal\xFFice\tfree\t-\t*\t-\t2024-05-01T12:00:00Z\n",
       "line 2: user: is not valid UTF-8"},
      {"BadExpiry", header + d + "\talice\tfree\t2030-01-31\t*\t-\t2024-05-01T12:00:00Z\n",
       "line 2: expires: \"2030-01-31\" is not an RFC 3339 time or \"-\""},
      {"BadSubdomain",
       header + good + TokenDigest("y") + "\tbob\tfree\t-\tok,-bad\t-\t2024-05-01T12:00:00Z\n",
       "line 3: subdomains: \"-bad\" is not a valid subdomain"},
      {"EmptyListItem", header + d + "\talice\tfree\t-\ta,,b\t-\t2024-05-01T12:00:00Z\n",
       "line 2: subdomains: \"\" is not a valid subdomain"},
      {"BadDomain", header + d + "\talice\tfree\t-\t*\texample\t2024-05-01T12:00:00Z\n",
       "line 2: domains: \"example\" is not a valid domain"},
      {"BadCreated", header + d + "\talice\tfree\t-\t*\t-\tyesterday\n",
       "line 2: created: \"yesterday\" is not an RFC 3339 time"},
      {"SameTokenTwice", header + good + "\n" + good,
       "line 4: the same token as line 2"},
  };
  // ASSERT ends the test at the first case that parses, before error() is read from a success.
  for (const auto& c : cases) {
    auto r = ParseTokenFile(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

// CheckTokenText gives false for acceptable text and true for a problem. Inner spaces and
// non-ASCII UTF-8 pass. Emptiness, edge spaces, control characters including DEL and NEL, the line
// separator and invalid UTF-8 fail.
TEST(TokenTextTest, Checks) {
  EXPECT_FALSE(CheckTokenText("alice"));
  EXPECT_FALSE(CheckTokenText("Alice Example"));
  EXPECT_FALSE(CheckTokenText("J\xC3\xBCrgen"));
  EXPECT_TRUE(CheckTokenText(""));
  EXPECT_TRUE(CheckTokenText(" alice"));
  EXPECT_TRUE(CheckTokenText("alice "));
  EXPECT_TRUE(CheckTokenText("a\tb"));
  EXPECT_TRUE(CheckTokenText("a\nb"));
  EXPECT_TRUE(CheckTokenText("a\rb"));
  EXPECT_TRUE(CheckTokenText("a\x7f"));
  EXPECT_TRUE(CheckTokenText("a\xC2\x85"));      // NEL
  EXPECT_TRUE(CheckTokenText("a\xE2\x80\xA8"));  // LINE SEPARATOR
  EXPECT_TRUE(CheckTokenText("a\xFF"));
  // 200 'a's pass and 201 fail, so the length limit is 200 inclusive.
  EXPECT_TRUE(CheckTokenText(std::string(201, 'a')));
  EXPECT_FALSE(CheckTokenText(std::string(200, 'a')));
}

// Across 500 records, Find must match the raw token exactly, and FindByDigest must return the very
// same record pointer.
TEST(TokenStoreTest, FindsTheRightRecordAmongMany) {
  std::vector<TokenRecord> records;
  for (int i = 0; i < 500; ++i) {
    records.push_back(Record("blt_token-" + std::to_string(i), "u" + std::to_string(i)));
  }
  const TokenStore store(records);
  for (int i : {0, 1, 250, 499}) {
    const TokenRecord* r = store.Find("blt_token-" + std::to_string(i));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->user, "u" + std::to_string(i));
    EXPECT_EQ(store.FindByDigest(TokenDigest("blt_token-" + std::to_string(i))), r);
  }
  // Near misses: one character off, a prefix, a longer text, the digest
  // itself given as a token, a different case.
  const std::vector<std::string> misses = {"blt_token-500", "blt_token-2500", "blt_token-",
                                           "blt_token-1 ",   "BLT_TOKEN-1",    "",
                                           records[3].digest};
  // The digest given as a token misses because Find digests its input first; the upper-case and
  // trailing-space variants miss because matching is exact.
  for (const std::string& miss : misses) {
    EXPECT_EQ(store.Find(miss), nullptr) << miss;
  }
  EXPECT_EQ(store.FindByDigest("nope"), nullptr);
  EXPECT_EQ(store.records().size(), 500u);
  // A default-built store holds nothing and finds nothing.
  EXPECT_EQ(TokenStore().Find("blt_token-1"), nullptr);
}

// Loading a path that does not exist must fail with a message that says so and names the path.
TEST(TokenFileIoTest, MissingFileIsAClearError) {
  TempDir dir;
  const std::string path = (dir.path() / "tokens").string();
  auto r = LoadTokenFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("does not exist"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find(path), std::string::npos) << r.error().message;
}

// Append creates the file and refuses a second record with the same token. It leaves a file that
// Load reads back, with mode 0600.
TEST(TokenFileIoTest, SaveLoadAppend) {
  TempDir dir;
  const std::string path = (dir.path() / "tokens").string();
  ASSERT_FALSE(AppendTokenRecord(path, Record("one", "alice")));  // creates the file
  ASSERT_FALSE(AppendTokenRecord(path, Record("two", "bob")));
  // Token "two" is rejected by its digest even though the user differs.
  auto dup = AppendTokenRecord(path, Record("two", "bob again"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_NE(dup->message.find("already holds token"), std::string::npos);

  auto loaded = LoadTokenFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].user, "alice");
  EXPECT_EQ((*loaded)[1].user, "bob");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing left beside the file: the temporary file was renamed.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tokens"});

  // A save replaces the file whole, and a wider mode is narrowed again.
  ::chmod(path.c_str(), 0644);
  // SaveTokenFile, like AppendTokenRecord, returns an empty optional on success and an error on
  // failure.
  ASSERT_FALSE(SaveTokenFile(path, {(*loaded)[1]}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path), FormatTokenFile({(*loaded)[1]}));
}

// Load puts the quoted path in front of the parser's message.
TEST(TokenFileIoTest, ParseErrorsNameTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "tokens";
  std::ofstream(path) << "# burrowlink-relay tokens v1\nbroken\n";
  auto r = LoadTokenFile(path.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "token file \"" + path.string() +
                                  "\": line 2: want 7 fields separated by tabs, found 1");
  // Append reports an error on a file that does not parse rather than adding to it.
  EXPECT_TRUE(AppendTokenRecord(path.string(), Record("one", "alice")).has_value());
  EXPECT_EQ(ReadAll(path), "# burrowlink-relay tokens v1\nbroken\n");  // left as it was
}

// Saving needs the folder to exist, and the error names the full path.
TEST(TokenFileIoTest, SaveIntoMissingFolderFails) {
  TempDir dir;
  const std::string path = (dir.path() / "no" / "tokens").string();
  auto err = SaveTokenFile(path, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find(path), std::string::npos) << err->message;
}

}  // namespace
}  // namespace burrow::relay
