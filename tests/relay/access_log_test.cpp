/*
 * Checks how the relay formats its access log: UTC times from epoch milliseconds, and request and
 * registration entries as a text line or as one JSON object per line. Text lines are compared
 * exactly, including how visitor-supplied values are quoted and escaped. JSON lines are parsed
 * back through ReadBack with the project's JSON reader and compared member by member, so the
 * escaping must round-trip.
 */
#include "relay/access_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "tunnel/json_reader.hpp"

namespace burrow::relay {
namespace {

TEST(FormatLogTime, WritesUtcWithMilliseconds) {
  // -1 prints the last millisecond of 1969, so negative times round down rather than toward zero;
  // the largest case is the final millisecond of year 9999.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797486000123, "2026-12-17T05:40:00.123Z"},
      {1709210096789, "2024-02-29T12:34:56.789Z"},
      {946684800000, "2000-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(FormatLogTime(millis), text) << millis;
}

RequestLogEntry SampleRequest() {
  RequestLogEntry e;
  e.time = "2026-12-17T05:40:00.123Z";
  e.client = "203.0.113.9";
  e.method = "GET";
  e.host = "demo.example.com";
  e.path = "/path?q=1";
  e.status = 200;
  e.bytesIn = 12;
  e.bytesOut = 345;
  e.seconds = 0.0012;
  e.tunnel = "demo";
  return e;
}

TEST(FormatRequestLog, TextLine) {
  RequestLogEntry e = SampleRequest();
  // Fields run time, client, method, host, path, status, bytes in and out with a B suffix,
  // duration, then tunnel=name; 0.0012 s prints as 1.2ms.
  EXPECT_EQ(FormatRequestLog(e, LogFormat::text),
            "2026-12-17T05:40:00.123Z 203.0.113.9 GET demo.example.com /path?q=1 200 12B 345B 1.2ms "
            "tunnel=demo\n");
  // A request no tunnel served, answered by the relay after 2.5 s.
  e.host = "nobody.example.com";
  // Here 2.5 s prints as 2.50s and the empty tunnel drops the tunnel= field entirely.
  e.status = 404;
  e.seconds = 2.5;
  e.tunnel.clear();
  e.client = "2001:db8::1";
  EXPECT_EQ(FormatRequestLog(e, LogFormat::text),
            "2026-12-17T05:40:00.123Z 2001:db8::1 GET nobody.example.com /path?q=1 404 12B 345B 2.50s\n");
}

TEST(FormatRequestLog, VisitorValuesCannotBreakTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain", "/plain"},
      {"/x\r\n2026-01-01T00:00:00.000Z 10.0.0.1 GET admin / 200", "\"/x\\r\\n2026-01-01T00:00:00.000Z 10.0.0.1 GET admin / 200\""},
      {"/a b", "\"/a b\""},
      {"/\x1b[31mred", "\"/\\x1b[31mred\""},
      {"/\"q\"\\", "\"/\\\"q\\\"\\\\\""},
      {"/caf\xE9", "\"/caf\\xe9\""},
      {"/\xE2\x80\xA8", "\"/\\u2028\""},  // a line separator to some viewers
      {"", "-"},
      {"-", "\"-\""},
  };
  for (const auto& [path, word] : cases) {
    RequestLogEntry e = SampleRequest();
    e.path = path;
    e.host = path;
    const std::string line = FormatRequestLog(e, LogFormat::text);
    EXPECT_EQ(line, "2026-12-17T05:40:00.123Z 203.0.113.9 GET " + word + " " + word +
                        " 200 12B 345B 1.2ms tunnel=demo\n");
    // Besides the exact match, no byte before the final newline may be a control character or DEL.
    EXPECT_TRUE(std::none_of(line.begin(), line.end() - 1, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    })) << line;
  }
}

// Reads a flat JSON object of known members back: strings decoded, numbers
// as their text.
std::map<std::string, std::string> ReadBack(std::string_view line,
                                            std::span<const std::string_view> textKeys,
                                            std::span<const std::string_view> numberKeys) {
  // Text keys come first, so an index below textKeys.size() means a string to decode and any later
  // index a number kept as raw text. Members never seen stay out of the map, so the caller's
  // equality check also catches missing ones.
  std::vector<std::string_view> keys(textKeys.begin(), textKeys.end());
  keys.insert(keys.end(), numberKeys.begin(), numberKeys.end());
  std::map<std::string, std::string> out;
  tunnel::json::Reader reader(line);
  reader.readDocument(keys, [&](int i) {
    std::string& dst = out[std::string(keys[static_cast<std::size_t>(i)])];
    if (static_cast<std::size_t>(i) < textKeys.size()) {
      reader.readText(dst);
    } else {
      reader.readRaw(dst);
    }
  });
  EXPECT_TRUE(reader.ok()) << line;
  return out;
}

TEST(FormatRequestLog, JsonParsesBack) {
  RequestLogEntry e = SampleRequest();
  // CR, LF, quotes, braces, a tab and byte 0x01 must all come back byte for byte, which proves the
  // JSON escaping.
  e.path = "/x\r\n\"}{\"evil\":1<script>\t\x01";
  e.host = "a\\b";
  e.bytesOut = 52428800;
  const std::string line = FormatRequestLog(e, LogFormat::json);
  ASSERT_TRUE(line.ends_with("}\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  constexpr std::array<std::string_view, 7> text = {"time", "event", "client", "method",
                                                    "host", "path",  "tunnel"};
  constexpr std::array<std::string_view, 4> numbers = {"status", "bytesIn", "bytesOut", "seconds"};
  // The trailing newline is cut off so the reader gets just the object.
  const auto got = ReadBack(std::string_view(line).substr(0, line.size() - 1), text, numbers);
  const std::map<std::string, std::string> expected = {
      {"time", e.time}, {"event", "request"}, {"client", e.client},     {"method", "GET"},
      {"host", "a\\b"}, {"path", e.path},     {"tunnel", "demo"},       {"status", "200"},
      {"bytesIn", "12"}, {"bytesOut", "52428800"}, {"seconds", "0.0012"},
  };
  EXPECT_EQ(got, expected);
}

TEST(FormatRegisterLog, TextAndJson) {
  // Fields in order are time, client, subdomain, domain, user, result and reason. In text, an
  // empty domain or user prints as - and an empty reason is left out.
  RegisterLogEntry e{"2026-12-17T05:40:00.123Z", "198.51.100.7", "demo", "", "alice", "ok", ""};
  EXPECT_EQ(FormatRegisterLog(e, LogFormat::text),
            "2026-12-17T05:40:00.123Z 198.51.100.7 register subdomain=demo domain=- user=alice "
            "result=ok\n");

  e = {"2026-12-17T05:40:00.123Z", "198.51.100.7", "evil\nsub", "app.example.org", "",
       "SUBDOMAIN_TAKEN", "subdomain \"demo\" is held\nby another token"};
  EXPECT_EQ(FormatRegisterLog(e, LogFormat::text),
            "2026-12-17T05:40:00.123Z 198.51.100.7 register subdomain=\"evil\\nsub\" "
            "domain=app.example.org user=- result=SUBDOMAIN_TAKEN "
            "reason=\"subdomain \\\"demo\\\" is held\\nby another token\"\n");

  const std::string line = FormatRegisterLog(e, LogFormat::json);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  constexpr std::array<std::string_view, 8> text = {"time", "event",  "client", "subdomain",
                                                    "domain", "user", "result", "reason"};
  // In JSON the empty user stays an empty string instead of -, and no member is numeric, so no
  // number keys are passed.
  const auto got = ReadBack(std::string_view(line).substr(0, line.size() - 1), text, {});
  const std::map<std::string, std::string> expected = {
      {"time", e.time},     {"event", "register"}, {"client", e.client}, {"subdomain", e.subdomain},
      {"domain", e.domain}, {"user", ""},          {"result", e.result}, {"reason", e.reason},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace burrow::relay
