/*
 * Formats the relay's access-log entries as text lines or as JSON lines. In text, each field that
 * visitors can supply passes through LogWord, which quotes anything that is not a plain word. In
 * JSON, members are appended by hand in a fixed order, and their strings are escaped through the
 * tunnel's JSON writer. Durations that are negative or not finite become 0, and byte counts too
 * large for int64 are clamped only in the JSON form.
 */
#include "relay/access_log.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/quote.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::relay {

namespace json = tunnel::json;

namespace {

// NaN fails v >= 0, so NaN, negative values and infinities all become 0.
double FiniteNonNegative(double v) { return (v >= 0 && !std::isinf(v)) ? v : 0; }

// For example, 0.0012 s gives "1.2ms" and 1.5 s gives "1.50s".
std::string FormatDuration(double seconds) {
  seconds = FiniteNonNegative(seconds);
  char buf[48];
  if (seconds < 1) {
    std::snprintf(buf, sizeof buf, "%.1fms", seconds * 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fs", seconds);
  }
  return buf;
}

void AppendMember(std::string& out, std::string_view key, std::string_view text) {
  // Only the first member follows the lone opening brace, where out.size() is 1, so it gets no
  // comma. Every later member and every number is prefixed with a comma, so a number must never
  // come first.
  out += out.size() == 1 ? "\"" : ",\"";
  out += key;
  out += "\":";
  json::appendString(out, text);
}

void AppendNumber(std::string& out, std::string_view key, std::int64_t v) {
  out += ",\"";
  out += key;
  out += "\":";
  json::appendInt(out, v);
}

void AppendNumber(std::string& out, std::string_view key, double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, FiniteNonNegative(v));
  out += ",\"";
  out += key;
  out += "\":";
  out.append(buf, ec == std::errc{} ? end : buf);
}

std::int64_t Clamped(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace

std::string LogWord(std::string_view value) {
  if (value.empty()) return "-";
  // A lone "-" is quoted so that it cannot be read as the marker for an empty value.
  bool plain = value != "-";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes, space, DEL and every non-ASCII byte force quoting, as do the quote and the
    // backslash that quoting itself uses.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') plain = false;
  }
  return plain ? std::string(value) : Quote(value);
}

std::string FormatLogTime(std::int64_t unixMillis) {
  using namespace std::chrono;
  // Flooring to days also works for times before the epoch, so hms always stays within a single
  // day.
  const sys_time<milliseconds> t{milliseconds{unixMillis}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string FormatRequestLog(const RequestLogEntry& e, LogFormat f) {
  std::string out;
  if (f == LogFormat::json) {
    out = "{";
    AppendMember(out, "time", e.time);
    AppendMember(out, "event", "request");
    AppendMember(out, "client", e.client);
    AppendMember(out, "method", e.method);
    AppendMember(out, "host", e.host);
    AppendMember(out, "path", e.path);
    AppendNumber(out, "status", std::int64_t{e.status});
    AppendNumber(out, "bytesIn", Clamped(e.bytesIn));
    AppendNumber(out, "bytesOut", Clamped(e.bytesOut));
    AppendNumber(out, "seconds", e.seconds);
    AppendMember(out, "tunnel", e.tunnel);
    out += "}\n";
    return out;
  }
  for (const std::string_view word : {std::string_view(e.time), std::string_view(e.client),
                                      std::string_view(e.method), std::string_view(e.host),
                                      std::string_view(e.path)}) {
    out += LogWord(word);
    out += ' ';
  }
  out += std::to_string(e.status);
  // In text the byte counts are written unclamped as unsigned decimals with a B suffix.
  out += ' ' + std::to_string(e.bytesIn) + "B ";
  out += std::to_string(e.bytesOut) + "B ";
  out += FormatDuration(e.seconds);
  if (!e.tunnel.empty()) out += " tunnel=" + LogWord(e.tunnel);
  out += '\n';
  return out;
}

std::string FormatRegisterLog(const RegisterLogEntry& e, LogFormat f) {
  std::string out;
  if (f == LogFormat::json) {
    out = "{";
    AppendMember(out, "time", e.time);
    AppendMember(out, "event", "register");
    AppendMember(out, "client", e.client);
    AppendMember(out, "subdomain", e.subdomain);
    AppendMember(out, "domain", e.domain);
    AppendMember(out, "user", e.user);
    AppendMember(out, "result", e.result);
    AppendMember(out, "reason", e.reason);
    out += "}\n";
    return out;
  }
  out = LogWord(e.time) + ' ' + LogWord(e.client) + " register";
  out += " subdomain=" + LogWord(e.subdomain);
  out += " domain=" + LogWord(e.domain);
  out += " user=" + LogWord(e.user);
  out += " result=" + LogWord(e.result);
  // Unlike the other fields, the reason is always quoted, even when it is a single plain word.
  if (!e.reason.empty()) out += " reason=" + Quote(e.reason);
  out += '\n';
  return out;
}

}  // namespace burrow::relay
