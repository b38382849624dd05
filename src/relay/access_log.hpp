#pragma once
// The relay's log lines: one per registration and one per public request,
// as text for a person reading a terminal or as JSON lines for a log
// pipeline.
//
// Several values come from visitors and agents (path, host, method,
// subdomain), so the text form never writes them raw: a value that holds
// anything but printable ASCII without blanks, quotes or backslashes is
// written in double quotes with escapes, so one entry always stays one line
// with a fixed set of blank-separated fields; an empty value is "-". The
// JSON form escapes through the tunnel's JSON writer. There is no field
// for a token: a token cannot be logged by mistake. Time is passed in.
#include <cstdint>
#include <string>
#include <string_view>

namespace burrow::relay {

enum class LogFormat { text, json };

struct RequestLogEntry {
  std::string time;  // FormatLogTime
  std::string client, method, host, path;
  int status = 0;
  std::uint64_t bytesIn = 0, bytesOut = 0;
  double seconds = 0;
  std::string tunnel;  // the subdomain or domain that served it; empty when none did
};

struct RegisterLogEntry {
  std::string time, client, subdomain, domain, user, result /*"ok" or the code*/, reason;
};

// Text: "<time> <client> <method> <host> <path> <status> <in>B <out>B
// <duration>" and " tunnel=<tunnel>" when there is one, e.g.
// "2026-12-17T05:40:00.123Z 203.0.113.9 GET demo.example.com /path 200 12B 345B 1.2ms".
// The duration is in milliseconds with one decimal below a second, else in
// seconds with two. JSON: {"time","event":"request","client","method",
// "host","path","status","bytesIn","bytesOut","seconds","tunnel"}.
// Both end in "\n".
std::string FormatRequestLog(const RequestLogEntry& e, LogFormat f);

// Text: "<time> <client> register subdomain=<s> domain=<d> user=<u>
// result=<r>" and " reason=<quoted reason>" when there is one. JSON:
// {"time","event":"register","client","subdomain","domain","user",
// "result","reason"}. Both end in "\n".
std::string FormatRegisterLog(const RegisterLogEntry& e, LogFormat f);

// RFC 3339 in UTC with milliseconds: "2026-12-17T05:40:00.123Z".
std::string FormatLogTime(std::int64_t unixMillis);

// A value as one blank-free word of a text line (see above).
std::string LogWord(std::string_view value);

}  // namespace burrow::relay
