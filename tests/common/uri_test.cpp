// The shared URI reader: where a URI splits, what each check reports and
// which piece of the input it names. The texts each caller makes of these
// are tested with the callers (net/ws_url, net/proxy_config,
// agent/local_url).
#include "common/uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrow::uri {
namespace {

// Parts as one line: absent parts are left out, present ones shown even
// when empty, so "h?" and "h" differ.
std::string describe(const Parts& p) {
  // Presence flags, not emptiness, decide which parts are printed. "h?" therefore shows "query="
  // and "h" does not.
  std::string s;
  if (p.hasScheme) s += "scheme=" + std::string(p.scheme) + " ";
  if (p.hasAuthority) s += "authority=" + std::string(p.authority) + " ";
  s += "path=" + std::string(p.path);
  if (p.hasQuery) s += " query=" + std::string(p.query);
  if (p.hasFragment) s += " fragment=" + std::string(p.fragment);
  return s;
}

// The expected order is scheme, then authority after "//", then path, query and fragment. Only the
// first '?' and '#' split, so later ones stay inside the query or fragment, as in "c/d?e" and
// "f?g#h".
TEST(UriSplit, SplitsAtTheFirstDelimiters) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://u:p@h:80/a/b?x=1&y=2#f", "scheme=ws authority=u:p@h:80 path=/a/b query=x=1&y=2 fragment=f"},
      {"wss://h", "scheme=wss authority=h path="},
      {"ws://h?", "scheme=ws authority=h path= query="},
      {"ws:///p", "scheme=ws authority= path=/p"},
      {"http://a/b?c/d?e#f?g#h", "scheme=http authority=a path=/b query=c/d?e fragment=f?g#h"},
      // The scheme ends at a ':' before any '/', '?' or '#'; it is not checked.
      {"proxy.corp:3128", "scheme=proxy.corp path=3128"},
      {"://h", "scheme= authority=h path="},
      {"a b:c", "scheme=a b path=c"},
      {"h/p:1", "path=h/p:1"},
      {"h?x:1", "path=h query=x:1"},
      // The authority ends at '/', '?' or '#' whatever comes before.
      {"http://u:p?w@h", "scheme=http authority=u:p path= query=w@h"},
      {"//h#x", "authority=h path= fragment=x"},
      {"", "path="},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(describe(Split(text)), parts) << text;
}

// SplitPath never reads a scheme or authority, so a leading "//evil.example" stays in the path. A
// '#' before any '?' ends the path, leaving "?" in the fragment.
TEST(UriSplit, PathOnlyKeepsALeadingDoubleSlashInThePath) {
  EXPECT_EQ(describe(SplitPath("//evil.example/x?q#f")), "path=//evil.example/x query=q fragment=f");
  EXPECT_EQ(describe(SplitPath("/a:b@c#?")), "path=/a:b@c fragment=?");
}

// A falsy result means the scheme is fine. The empty scheme has its own problem, missingScheme;
// every other failure is invalidScheme, with the whole scheme as the piece, and non-ASCII letters
// are rejected too.
TEST(UriScheme, LetterFirstThenLettersDigitsPlusMinusDot) {
  EXPECT_FALSE(CheckScheme("svn+ssh.v-2"));
  EXPECT_EQ(CheckScheme("")->problem, Problem::missingScheme);
  for (const char* bad : {"1ws", "+ws", "w s", "w_s", "w\xc3\xa9"}) {
    auto error = CheckScheme(bad);
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->problem, Problem::invalidScheme) << bad;
    EXPECT_EQ(error->piece, bad);
  }
}

// Userinfo runs to the last '@', so earlier '@' characters stay in it. "@h" has present but empty
// userinfo, which differs from having none.
TEST(UriAuthority, UserinfoRunsToTheLastAt) {
  Authority a = SplitAuthority("al@ce:p@ss@h:1");
  EXPECT_TRUE(a.hasUserinfo);
  EXPECT_EQ(a.userinfo, "al@ce:p@ss");
  EXPECT_EQ(a.hostPort, "h:1");
  a = SplitAuthority("@h");
  EXPECT_TRUE(a.hasUserinfo);
  EXPECT_EQ(a.userinfo, "");
  EXPECT_FALSE(SplitAuthority("h:1").hasUserinfo);
}

// The host keeps the brackets while the name drops them. A ':' with nothing after it still sets
// hasPort with an empty port. Empty input and ":80" give an empty host without error.
TEST(UriHostPort, ReadsNamesAndBracketedAddresses) {
  struct Case {
    const char* text;
    const char* host;
    const char* name;
    bool hasPort;
    const char* port;
  };
  const Case cases[] = {
      {"relay.example.com", "relay.example.com", "relay.example.com", false, ""},
      {"h:8443", "h", "h", true, "8443"},
      {"h:", "h", "h", true, ""},
      {"h:99999999", "h", "h", true, "99999999"},  // range is the caller's rule
      {"a!$&'()*+,;=-._~9", "a!$&'()*+,;=-._~9", "a!$&'()*+,;=-._~9", false, ""},
      {"[::1]", "[::1]", "::1", false, ""},
      {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]", "::ffff:10.0.0.1", true, "80"},
      {":80", "", "", true, "80"},
      {"", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPortResult r = ReadHostPort(c.text);
    // ASSERT stops this case before r.value is read when an error came back.
    ASSERT_FALSE(r.error) << static_cast<int>(r.error->problem);
    EXPECT_EQ(r.value.host, c.host);
    EXPECT_EQ(r.value.name, c.name);
    EXPECT_EQ(r.value.hasPort, c.hasPort);
    EXPECT_EQ(r.value.port, c.port);
  }
}

// The piece names what failed: the whole text when ']' is missing, the bracketed part for a bad
// IPv6 address, the single offending byte for a host character (the first byte of "\xc3\xa9"), and
// for the port, the text from ':' or from just after ']'.
TEST(UriHostPort, NamesTheProblemAndThePieceAtFault) {
  struct Case {
    const char* text;
    Problem problem;
    const char* piece;
  };
  const Case cases[] = {
      {"[::1", Problem::missingBracket, "[::1"},
      {"[::1:80", Problem::missingBracket, "[::1:80"},
      {"[fe80::1%25eth0]", Problem::invalidIPv6, "[fe80::1%25eth0]"},
      {"[v1.x]:80", Problem::invalidIPv6, "[v1.x]"},
      {"pro xy:80", Problem::invalidHostChar, " "},
      {"h%41", Problem::invalidHostChar, "%"},  // no escapes in a host name
      {"a:b:80", Problem::invalidHostChar, ":"},
      {"h\xc3\xa9", Problem::invalidHostChar, "\xc3"},
      {"h:8o", Problem::invalidPort, ":8o"},
      {"h:-1", Problem::invalidPort, ":-1"},
      {"[::1]x", Problem::invalidPort, "x"},
      {"[::1]]:80", Problem::invalidPort, "]:80"},
      {"[::1]:8o", Problem::invalidPort, ":8o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostPortResult r = ReadHostPort(c.text);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->problem, c.problem);
    EXPECT_EQ(r.error->piece, c.piece);
  }
}

// A port is at most five digits, with leading zeros counted: "08080" passes, while "000080" has
// six and fails. Signs and spaces are refused, and values above 65535 are rejected.
TEST(UriPort, OneToFiveDigitsUpTo65535) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("08080"), 8080);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (const char* bad : {"", "65536", "000080", "8o", "+80", " 80"}) EXPECT_FALSE(ParsePort(bad)) << bad;
}

// FindBadEscape returns up to three characters from the first '%' not followed by two hex digits,
// fewer at the end of input, and an empty result when all escapes are good. "%%41" gives "%%4"
// because the second '%' is not hex. PercentDecode accepts hex in either case and leaves '+' as
// is.
TEST(UriEscapes, FindsTheFirstBadEscapeAndDecodes) {
  const std::pair<const char*, const char*> bad[] = {
      {"a%zzb", "%zz"}, {"%4", "%4"}, {"a%", "%"}, {"%41%4g", "%4g"}, {"%%41", "%%4"},
  };
  for (const auto& [text, piece] : bad) {
    EXPECT_EQ(FindBadEscape(text), piece) << text;
    EXPECT_FALSE(PercentDecode(text)) << text;
  }
  EXPECT_EQ(FindBadEscape("a%2Fb%7e%C3%A9"), "");
  EXPECT_EQ(PercentDecode("us%40er%3a%2F%c3%A9+"), "us@er:/\xc3\xa9+");
  EXPECT_EQ(PercentDecode(""), "");
}

// Output is appended after the existing "/". Bytes the predicate rejects become uppercase %XX, as
// '[' becomes %5B, while the valid escape "%2F" is copied unchanged rather than re-encoding its
// '%'.
TEST(UriEscapes, EncodesWhatTheCallerDoesNotKeepAndKeepsEscapes) {
  std::string out = "/";
  AppendPercentEncoded(out, "a b%2F\"\xc3\xa9\x01[]", IsUnreserved);
  EXPECT_EQ(out, "/a%20b%2F%22%C3%A9%01%5B%5D");
}

// Each byte from 1 to 255 is sorted into the classes. The userinfo string collects only what it
// allows beyond the unreserved set: the sub-delimiters plus ':' and '%'. HasControl flags DEL and
// NUL but not bytes above 0x7F; the explicit length keeps the NUL inside the view.
TEST(UriChars, ClassesFollowTheRfc) {
  std::string unreserved, subDelims, genDelims, userinfo;
  for (int i = 1; i < 256; ++i) {
    char c = static_cast<char>(i);
    if (IsUnreserved(c)) unreserved += c;
    if (IsSubDelim(c)) subDelims += c;
    if (IsGenDelim(c)) genDelims += c;
    if (IsUserinfoChar(c) && !IsUnreserved(c)) userinfo += c;
  }
  EXPECT_EQ(unreserved, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
  EXPECT_EQ(subDelims, "!$&'()*+,;=");
  EXPECT_EQ(genDelims, "#/:?@[]");
  EXPECT_EQ(userinfo, "!$%&'()*+,:;=");
  EXPECT_TRUE(HasControl("a\x7f"));
  EXPECT_TRUE(HasControl(std::string_view("a\0b", 3)));
  EXPECT_FALSE(HasControl("a b~\xc3\xa9"));
}

}  // namespace
}  // namespace burrow::uri
