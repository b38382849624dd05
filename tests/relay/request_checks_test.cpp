/*
 * Checks CheckRequestHead against request heads that must be accepted (status 0) or refused with
 * 400, 413 or 501, where only an unambiguous reading of the raw bytes may pass. Each case gives
 * the checker both the raw head and the fields that LenientFields draws from it, so a refusal must
 * come from the raw bytes that lenient parsing smooths over. RunCases drives the table-driven
 * tests. The last test also calls the checker directly with a larger body limit.
 */
#include "relay/request_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/http_syntax.hpp"

namespace burrow::relay {
namespace {

// Body limit for the table cases, so a Content-Length of 100 passes and 101 is answered with 413.
constexpr std::uint64_t kMaxBody = 100;

// Fields as a lenient parser would give them: LF or CRLF line ends, folded
// lines appended to the previous value, blanks around the name dropped. The
// checks must catch on the raw bytes what such parsing smooths over.
std::vector<Field> LenientFields(std::string_view head) {
  // Lines are split on LF alone, and a trailing CR is stripped afterwards, so CRLF, bare LF and a
  // last line without any LF all yield the same fields.
  std::vector<Field> fields;
  bool requestLine = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (requestLine) {
      // Stays true while lines are empty; the first non-empty line is the request line, which is
      // skipped and turns this off.
      requestLine = line.empty();  // blank lines before the request line
      continue;
    }
    // The first empty line after the request line ends the head, and anything after it is ignored.
    if (line.empty()) break;
    // A line that starts with a blank continues the previous value, joined by one space; a blank
    // first field line is parsed as a normal field.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += ' ';
      fields.back().second += TrimOws(line);
      continue;
    }
    // With no colon, colon + 1 wraps to 0, so the name and the value are both the whole trimmed
    // line.
    const std::size_t colon = line.find(':');
    fields.emplace_back(std::string(TrimOws(line.substr(0, colon))),
                        std::string(TrimOws(line.substr(colon + 1))));
  }
  return fields;
}

// The caller's headers must bring their own CRLFs; the trailing CRLF here is the blank line that
// ends the head.
std::string Post(std::string_view headers) {
  return "POST /submit HTTP/1.1\r\nHost: demo.example.com\r\n" + std::string(headers) + "\r\n";
}

struct Case {
  const char* name;
  std::string head;
  // Expected status, where 0 means accepted.
  int status;
  const char* reasonHas = "";  // a word the reason must hold, where it tells cases apart
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const HeadCheck got = CheckRequestHead(c.head, LenientFields(c.head), kMaxBody);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.reason;
    // A reason is required exactly when the head is refused, and it must be empty when the head is
    // accepted.
    EXPECT_EQ(got.reason.empty(), c.status == 0) << c.name;
    // find on an empty string returns 0, so cases without reasonHas pass this check whatever the
    // reason says.
    EXPECT_NE(got.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << got.reason;
  }
}

// Values are compared as numbers, so "5, 005" counts as one length, and case and padding around
// "chunked" do not matter.
TEST(CheckRequestHead, AcceptsUnambiguousHeads) {
  RunCases({
      {"plain GET", "GET / HTTP/1.1\r\nHost: demo.example.com\r\n\r\n", 0},
      {"blank line before the request line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"Content-Length", Post("Content-Length: 5\r\n"), 0},
      {"Content-Length at the limit", Post("Content-Length: 100\r\n"), 0},
      {"identical Content-Length fields", Post("Content-Length: 5\r\nContent-Length: 5\r\n"), 0},
      {"identical Content-Length list", Post("Content-Length: 5, 005\r\n"), 0},
      {"chunked", Post("Transfer-Encoding: chunked\r\n"), 0},
      {"chunked in capitals", Post("Transfer-Encoding:  CHUNKED \r\n"), 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"tab inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\t2\r\n\r\n", 0},
  });
}

// Any head that two parsers could frame differently is refused with 400, such as both framings at
// once, unequal or non-decimal lengths, a coding other than a lone final chunked, folding, blanks
// before the colon, bare LF or CR, and NUL.
TEST(CheckRequestHead, RefusesSmugglingAttempts) {
  RunCases({
      {"Content-Length with chunked", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked with Content-Length", Post("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"), 400},
      {"differing Content-Length fields", Post("Content-Length: 5\r\nContent-Length: 6\r\n"), 400},
      {"differing Content-Length list", Post("Content-Length: 5, 6\r\n"), 400},
      {"signed Content-Length", Post("Content-Length: +5\r\n"), 400},
      {"negative Content-Length", Post("Content-Length: -1\r\n"), 400},
      {"hex Content-Length", Post("Content-Length: 0x10\r\n"), 400},
      {"empty Content-Length", Post("Content-Length: \r\n"), 400},
      {"two numbers in Content-Length", Post("Content-Length: 5 5\r\n"), 400},
      {"empty list item in Content-Length", Post("Content-Length: 5,\r\n"), 400},
      {"gzip before chunked", Post("Transfer-Encoding: gzip, chunked\r\n"), 400},
      {"chunked twice", Post("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked in two fields", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"identity", Post("Transfer-Encoding: identity\r\n"), 400},
      {"a look-alike coding", Post("Transfer-Encoding: xchunked\r\n"), 400},
      {"empty Transfer-Encoding", Post("Transfer-Encoding: \r\n"), 400},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"folded Transfer-Encoding", Post("Transfer-Encoding:\r\n chunked\r\n"), 400, "folding"},
      {"folded with a tab", Post("X-Note: a\r\n\tb: c\r\n"), 400, "folding"},
      {"blank before the colon", Post("Transfer-Encoding : chunked\r\n"), 400, "malformed"},
      {"line without a colon", Post("Transfer-Encoding chunked\r\n"), 400},
      {"bare LF line end", "POST / HTTP/1.1\r\nHost: a\nContent-Length: 5\r\n\r\n", 400},
      {"bare LF head end", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"bare CR inside a line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\rContent-Length: 5\r\n\r\n", 400},
      {"NUL in a value", Post(std::string("X-A: a\0b\r\n", 10)), 400},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n", 28), 400},
  });
}

// HTTP/1.1 needs exactly one Host; a list counts as two, and a repeated Host is refused even in
// HTTP/1.0, with the name compared without case.
TEST(CheckRequestHead, RefusesMissingOrRepeatedHost) {
  RunCases({
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two hosts in one field", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400},
  });
}

// Lengths over the limit get 413 even when they overflow 64 bits, and upgrade requests get 501.
TEST(CheckRequestHead, AnswersTooLargeAndUpgrade) {
  RunCases({
      {"one byte over", Post("Content-Length: 101\r\n"), 413},
      {"beyond 64 bits", Post("Content-Length: 99999999999999999999999\r\n"), 413},
      {"WebSocket", "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 501},
      {"h2c", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
              "HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n", 501},
  });
  // 50u << 20 is 52428800, so this length is one byte over that limit and is refused, while the
  // next case, exactly at the limit, passes.
  const std::string huge = Post("Content-Length: 52428801\r\n");
  EXPECT_EQ(CheckRequestHead(huge, LenientFields(huge), 50u << 20).status, 413);
  const std::string limit = Post("Content-Length: 52428800\r\n");
  EXPECT_EQ(CheckRequestHead(limit, LenientFields(limit), 50u << 20).status, 0);
}

}  // namespace
}  // namespace burrow::relay
