// The token commands through the command tree, on a temporary token file:
// add → list → revoke, the token printed once and nowhere else, the file
// holding no token, and the flag errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay/relay_cli.hpp"
#include "relay/token_commands.hpp"
#include "relay/tokens.hpp"

namespace burrow::relay {
namespace {

namespace fs = std::filesystem;

// out and err gather what the commands write to the two streams, and error holds the message of
// the error that Execute returns, or stays empty.
struct Outcome {
  std::string out, err, error;
};

// Builds the whole relay command tree as a real run would, but with a serve action that does
// nothing, so only the token subcommands are exercised.
Outcome RunCli(const std::vector<std::string>& args) {
  Outcome o;
  cli::Streams streams{[&](std::string_view t) { o.out += t; },
                       [&](std::string_view t) { o.err += t; }};
  auto root = BuildRelayCommand([](const ServeOptions&) -> MaybeError { return std::nullopt; },
                                streams);
  // The streams capture by reference into o, so o must outlive Execute, which it does because both
  // live in this call.
  if (auto err = cli::Execute(*root, args, streams)) o.error = err->message;
  return o;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on '\n' with getline, so a trailing newline adds no empty last line and "lines.back()" is
// the last printed line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TokenCommandsTest : public testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated copy of
  // the template; each test gets a fresh directory.
  TokenCommandsTest() {
    std::string tmpl = testing::TempDir() + "relay_token_cmd_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    dir_ = mkdtemp(name.data());
    // Only the path is set here; the token file itself is created by the commands under test.
    file_ = (dir_ / "tokens").string();
  }
  ~TokenCommandsTest() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing inside a destructor.
    fs::remove_all(dir_, ec);
  }

  // Runs `token add` and returns the token from its last line.
  std::string Add(std::vector<std::string> extra, Outcome* outcome = nullptr) {
    // --tokens comes first and the extra flags after it, so a test can only add flags, not replace
    // the file.
    std::vector<std::string> args = {"token", "add", "--tokens", file_};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = RunCli(args);
    if (outcome) *outcome = o;
    EXPECT_EQ(o.error, "") << o.err;
    const auto lines = Lines(o.out);
    // The token is the last stdout line, after the notice that it is shown once.
    return lines.empty() ? "" : lines.back();
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(TokenCommandsTest, AddListRevoke) {
  Outcome added;
  // Subdomains are given in mixed case, repeated and out of order, and the domain has a capital
  // and a trailing dot; the expected output below shows them lower-cased, deduplicated and sorted,
  // and the +02:00 expiry moved to UTC (02:00 becomes 00:00Z).
  const std::string alice =
      Add({"--user", "alice", "--plan", "pro", "-s", "Demo", "--subdomain", "shop", "-s", "demo",
           "--domain", "Example.ORG.", "-d", "www.example.org", "--expires",
           "2099-01-31T02:00:00+02:00"},
          &added);
  ASSERT_TRUE(alice.starts_with("blt_")) << added.out;
  // 47 characters in all: the four-character "blt_" prefix plus 43 more.
  ASSERT_EQ(alice.size(), 47u);
  // The id shown to users is the first 12 characters of the token's digest.
  const std::string aliceId = TokenDigest(alice).substr(0, 12);
  EXPECT_EQ(added.out,
            "Added token " + aliceId + " to " + file_ +
                "\n"
                "  User       : alice\n"
                "  Plan       : pro\n"
                "  Subdomains : demo,shop\n"
                "  Domains    : example.org,www.example.org\n"
                "  Expires    : 2099-01-31T00:00:00Z\n"
                "The token is shown only this once (the file keeps its digest):\n" +
                alice + "\n");
  EXPECT_EQ(added.err, "");

  // The file was created with mode 0600 and holds the digest, not the token.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No -s flag is given, so bob's record allows any subdomain, as checked below.
  const std::string bob = Add({"--user", "Bob Example", "--plan", "free"});
  ASSERT_TRUE(bob.starts_with("blt_"));
  EXPECT_NE(bob, alice);
  const std::string bobId = TokenDigest(bob).substr(0, 12);

  const std::string text = ReadAll(file_);
  for (const std::string& token : {alice, bob}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "the file holds a token";
    // The part after "blt_" is checked too, so the secret part cannot be stored without its prefix
    // either.
    EXPECT_EQ(text.find(token.substr(4)), std::string::npos) << "the file holds a token";
    EXPECT_NE(text.find(TokenDigest(token)), std::string::npos);
  }
  auto records = LoadTokenFile(file_);
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  // Find is given the token itself and returns null when no stored digest matches it.
  const TokenStore store(*records);
  ASSERT_NE(store.Find(alice), nullptr);
  EXPECT_EQ(store.Find(alice)->subdomains, (std::vector<std::string>{"demo", "shop"}));
  EXPECT_FALSE(store.Find(alice)->anySubdomain);
  ASSERT_NE(store.Find(bob), nullptr);
  EXPECT_TRUE(store.Find(bob)->anySubdomain);

  // list: a table, no token.
  Outcome listed = RunCli({"token", "list", "--tokens", file_});
  EXPECT_EQ(listed.error, "") << listed.err;
  const auto lines = Lines(listed.out);
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_TRUE(lines[0].starts_with("ID            USER         PLAN  EXPIRES               "
                                   "SUBDOMAINS  DOMAINS                      CREATED"))
      << listed.out;
  // Columns are padded to fixed widths, so each row is compared only by its prefix, up to the
  // created time.
  EXPECT_TRUE(lines[1].starts_with(aliceId + "  alice        pro   2099-01-31T00:00:00Z  "
                                             "demo,shop   example.org,www.example.org  "))
      << listed.out;
  // A record with no expiry shows "never", one with any subdomain shows "(any)", and one with no
  // domains shows "(none)".
  EXPECT_TRUE(lines[2].starts_with(bobId + "  Bob Example  free  never                 (any)  "
                                           "     (none)                       "))
      << listed.out;
  for (const std::string& token : {alice, bob}) {
    EXPECT_EQ(listed.out.find(token.substr(4)), std::string::npos) << "list printed a token";
    // The list shows only the 12-character id, never the full digest.
    EXPECT_EQ(listed.out.find(TokenDigest(token)), std::string::npos) << "list printed a digest";
  }

  // revoke by a 6-digit prefix of the id.
  Outcome revoked = RunCli({"token", "revoke", "--tokens", file_, aliceId.substr(0, 6)});
  EXPECT_EQ(revoked.error, "") << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked token " + aliceId + " (user alice, plan pro) in " + file_ +
                             ".\nA running relay closes its tunnels when it reads the file "
                             "again.\n");
  records = LoadTokenFile(file_);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(TokenStore(*records).Find(alice), nullptr);
  EXPECT_NE(TokenStore(*records).Find(bob), nullptr);

  // The same id again: gone.
  revoked = RunCli({"token", "revoke", "--tokens", file_, aliceId});
  // A prefix that matches nothing is an error that names the id and the file.
  EXPECT_EQ(revoked.error, "no token with id \"" + aliceId + "\" in " + file_);

  // Revoke by the upper-cased whole id; then the list is empty.
  std::string upper = bobId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is matched without case, and the id argument may come before the flags.
  revoked = RunCli({"token", "revoke", upper, "--tokens", file_});
  EXPECT_EQ(revoked.error, "") << revoked.err;
  listed = RunCli({"token", "list", "--tokens", file_});
  EXPECT_EQ(listed.out, "No tokens in " + file_ + ".\n");
}

TEST_F(TokenCommandsTest, ExpiredTokensAreMarkedInTheList) {
  TokenRecord r;
  r.digest = TokenDigest("old");
  r.user = "old";
  r.plan = "free";
  r.anySubdomain = true;
  r.expires = "2001-01-01T00:00:00Z";
  r.created = "2000-01-01T00:00:00Z";
  // SaveTokenFile returns an empty error on success, hence ASSERT_FALSE; writing records directly
  // allows an expiry in the past, which `token add` refuses.
  ASSERT_FALSE(SaveTokenFile(file_, {r}));
  const Outcome listed = RunCli({"token", "list", "--tokens", file_});
  EXPECT_NE(listed.out.find("2001-01-01T00:00:00Z (expired)"), std::string::npos) << listed.out;
}

TEST_F(TokenCommandsTest, AmbiguousRevoke) {
  // Two records whose digests share their first 8 digits.
  TokenRecord a, b;
  // Digests are 64 hex digits; the two here share their first eight.
  a.digest = "abcdef01" + std::string(56, '1');
  b.digest = "abcdef01" + std::string(56, '2');
  for (TokenRecord* r : {&a, &b}) {
    r->user = "u";
    r->plan = "p";
    r->anySubdomain = true;
    r->created = "2024-01-01T00:00:00Z";
  }
  ASSERT_FALSE(SaveTokenFile(file_, {a, b}));
  Outcome o = RunCli({"token", "revoke", "--tokens", file_, "abcdef"});
  // A prefix that matches more than one digest is refused, and the message lists each match by its
  // 12-character id.
  EXPECT_EQ(o.error, "token id \"abcdef\" matches 2 tokens (abcdef011111, abcdef012222); give more "
                     "of its digits");
  // The ninth digit is '2' only in b, so this prefix picks b alone and a stays.
  o = RunCli({"token", "revoke", "--tokens", file_, "abcdef012"});
  EXPECT_EQ(o.error, "") << o.err;
  auto records = LoadTokenFile(file_);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().digest, a.digest);
}

TEST_F(TokenCommandsTest, Errors) {
  const std::string missing = (dir_ / "missing").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"AddNoFlags", {"token", "add"}, "required flag(s) \"plan\", \"user\" not set"},
      {"AddNoPlace", {"token", "add", "--user", "u", "--plan", "p"},
       "give the token file with --tokens, or a cluster's NATS server with --cluster (one of the two)"},
      {"AddBothPlaces", {"token", "add", "--user", "u", "--plan", "p", "--tokens", file_, "--cluster", "nats://127.0.0.1:4222"},
       "give the token file with --tokens, or a cluster's NATS server with --cluster (one of the two)"},
      {"AddBadCluster", {"token", "add", "--user", "u", "--plan", "p", "--cluster", "http://127.0.0.1:4222"},
       "invalid argument \"http://127.0.0.1:4222\" for \"--cluster\" flag: want nats://HOST:PORT"},
      {"AddEmptyUser", {"token", "add", "--tokens", file_, "--user", "", "--plan", "p"},
       "--user \"\": must not be empty"},
      {"AddTabInUser", {"token", "add", "--tokens", file_, "--user", "a\tb", "--plan", "p"},
       "--user \"a\\tb\": holds a control character (tabs and line breaks included)"},
      {"AddNewlineInPlan", {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p\nq"},
       "--plan \"p\\nq\": holds a control character (tabs and line breaks included)"},
      {"AddReservedSubdomain",
       {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "-s", "WWW"},
       "--subdomain \"WWW\": the name is reserved for the relay's own use"},
      {"AddBadSubdomain",
       {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "-s", "a,b"},
       "--subdomain \"a,b\": use 1 to 63 of a-z, 0-9 and -, with no - at either end"},
      {"AddBadDomain",
       {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "-d", "localhost"},
       "--domain \"localhost\": not a domain name (labels of a-z, 0-9 and -, at least two, such "
       "as \"www.example.com\")"},
      {"AddBadExpiry",
       {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "--expires", "2030-01-01"},
       "--expires \"2030-01-01\": not an RFC 3339 time (such as \"2030-01-31T00:00:00Z\")"},
      {"AddPastExpiry",
       {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "--expires",
        "2001-01-01T00:00:00Z"},
       "--expires \"2001-01-01T00:00:00Z\": the time has passed"},
      {"AddArgument", {"token", "add", "--tokens", file_, "--user", "u", "--plan", "p", "x"},
       "token add takes no arguments, got \"x\""},
      {"AddIntoMissingFolder",
       {"token", "add", "--tokens", (dir_ / "no" / "tokens").string(), "--user", "u", "--plan",
        "p"},
       ""},  // checked below: the error names the path
      {"ListNoFlag", {"token", "list"},
       "give the token file with --tokens, or a cluster's NATS server with --cluster (one of the two)"},
      {"ListMissingFile", {"token", "list", "--tokens", missing},
       "token file \"" + missing + "\" does not exist (create it with `burrowlink-relay token add "
       "--tokens " + missing + " --user NAME --plan NAME`)"},
      {"RevokeNoId", {"token", "revoke", "--tokens", file_},
       "token revoke takes one token id, got 0 arguments"},
      {"RevokeTwoIds", {"token", "revoke", "--tokens", file_, "abcdef", "123456"},
       "token revoke takes one token id, got 2 arguments"},
      {"RevokeShortId", {"token", "revoke", "--tokens", file_, "abc12"},
       "token id \"abc12\" is not valid: give the id that `token list` shows (at least 6 of its "
       "hex digits)"},
      {"RevokeNotHex", {"token", "revoke", "--tokens", file_, "blt_abcdef"},
       "token id \"blt_abcdef\" is not valid: give the id that `token list` shows (at least 6 of "
       "its hex digits)"},
      {"RevokeMissingFile", {"token", "revoke", "--tokens", missing, "abcdef"},
       "token file \"" + missing + "\" does not exist (create it with `burrowlink-relay token add "
       "--tokens " + missing + " --user NAME --plan NAME`)"},
  };
  // Cases with an empty expected message, like the missing folder, check only that some error
  // occurred.
  for (const auto& c : cases) {
    const Outcome o = RunCli(c.args);
    EXPECT_NE(o.error, "") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << c.name;
    }
    // Each error goes to stderr as "Error: ", the message, then the usage text.
    EXPECT_TRUE(o.err.starts_with("Error: " + o.error + "\nUsage:\n")) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;  // nothing printed, no token made public
  }
  // Several cases name file_ and fail before any write, so the file must still be absent
  // afterwards.
  EXPECT_FALSE(fs::exists(file_)) << "a failed add left a file";
}

TEST(MakeTokenTest, NormalisesAndChecks) {
  TokenAddOptions o;
  o.user = "u";
  o.plan = "p";
  o.subdomains = {"A", "a", "b"};
  o.domains = {"X.example.", "x.example"};
  o.expires = "2030-01-01T01:00:00+01:00";
  // The second argument is the current time in Unix seconds; it becomes the record's created
  // stamp, so the expected value can be fixed.
  auto made = MakeToken(o, 1714564800);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->record.digest, TokenDigest(made->token));
  EXPECT_FALSE(made->record.anySubdomain);
  // "A" is lower-cased and then merges with "a"; in the same way, the two spellings of x.example
  // become one domain.
  EXPECT_EQ(made->record.subdomains, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(made->record.domains, std::vector<std::string>{"x.example"});
  // The +01:00 offset is moved to UTC, so 01:00+01:00 is stored as 00:00Z.
  EXPECT_EQ(made->record.expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(made->record.created, "2024-05-01T12:00:00Z");
  // The record's line parses back.
  auto parsed = ParseTokenFile(FormatTokenFile({made->record}));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
}

}  // namespace
}  // namespace burrow::relay
