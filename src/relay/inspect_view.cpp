/*
 * Turns captured exchanges into JSON for the inspector page, reads and checks the JSON edits a
 * replay sends, builds the replayed request from them, and maps inspector paths and query or form
 * parameters to what they ask for. The JSON is appended straight into one string by small helpers;
 * the summary members are written by one function, so a detail is a summary's members followed by
 * its two messages. ReadReplayEdit does every check on an edit; ApplyReplayEdit takes the
 * ReplayEdit it produced and checks only that a cut stored body is replaced.
 */
#include "relay/inspect_view.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/uri.hpp"
#include "relay/http_syntax.hpp"
#include "relay/names.hpp"
#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::relay {
namespace {

using tunnel::json::appendInt;
using tunnel::json::appendString;

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void appendUint(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room and ec
  // need not be consulted.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Milliseconds to the microsecond; a value that is not a sensible
// duration (negative, infinite, not a number) is written as 0.
void appendMillis(std::string& out, double ms) {
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  // The clamp keeps the fixed text short: 1e12 prints as 13 digits, a point and 3 decimals, 17
  // characters inside buf; 1.5 prints as "1.500".
  if (ms > 1e12) ms = 1e12;
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
  out.append(buf, end);
}

// Writes members without braces so the summary and the detail can both wrap them; replayOf is null
// for an exchange that was not itself a replay.
void appendSummaryMembers(std::string& out, const InspectEntry& e) {
  out += "\"id\":";
  appendUint(out, e.id);
  out += ",\"time\":";
  appendInt(out, e.unixMillis);
  out += ",\"method\":";
  appendString(out, e.method);
  out += ",\"target\":";
  appendString(out, e.target);
  out += ",\"status\":";
  appendInt(out, e.status);
  out += ",\"durationMs\":";
  appendMillis(out, e.durationMs);
  out += ",\"requestBytes\":";
  appendUint(out, e.request.bodySize);
  out += ",\"responseBytes\":";
  appendUint(out, e.response.bodySize);
  out += ",\"client\":";
  appendString(out, e.client);
  out += ",\"replayOf\":";
  if (e.replayOf) {
    appendUint(out, *e.replayOf);
  } else {
    out += "null";
  }
}

// The first Content-Type field, matched in any case; an empty view when there is none, which the
// JSON then gives as "".
std::string_view contentType(const InspectMessage& m) {
  for (const auto& [name, value] : m.fields) {
    if (EqualFold(name, "content-type")) return value;
  }
  return {};
}

void appendMessage(std::string& out, const InspectMessage& m, bool reveal) {
  out += "{\"headers\":[";
  bool first = true;
  for (const auto& [name, value] : m.fields) {
    if (!first) out += ',';
    first = false;
    const bool hidden = !reveal && IsSecretHeader(name);
    out += "{\"name\":";
    appendString(out, name);
    out += ",\"value\":";
    // A hidden value goes out as "", in no form at all, so the page can only show it by asking
    // again with reveal.
    appendString(out, hidden ? std::string_view{} : std::string_view(value));
    out += ",\"hidden\":";
    appendBool(out, hidden);
    out += '}';
  }
  out += "],\"headersCut\":";
  appendBool(out, m.fieldsCut);
  // The Base64 text is put between plain quotes without appendString because its alphabet needs no
  // JSON escaping.
  out += ",\"body\":\"";
  Base64EncodeAppend(out, m.body);
  out += "\",\"bodySize\":";
  appendUint(out, m.bodySize);
  out += ",\"bodyCut\":";
  appendBool(out, m.bodyCut());
  out += ",\"contentType\":";
  appendString(out, contentType(m));
  out += '}';
}

// Bytes up to 0x20 cover every control character and the space, 0x7f is DEL; bytes from 0x80
// upward pass.
bool hasControlOrBlank(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
}

// The length 3 is needed: a view built from the literal alone would stop at the NUL and search
// only for CR and LF.
bool isFieldValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A decimal id: digits without a leading zero, 1 to 2^53 (what the page's
// numbers hold exactly).
std::optional<std::uint64_t> readId(std::string_view s) {
  // The 16-digit cap keeps from_chars inside 64 bits, since 2^53 itself has 16 digits; refusing a
  // leading zero also refuses "0" and gives each id one spelling, so "007" is not found.
  if (s.empty() || s.size() > 16 || s.front() == '0' || !IsDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > (std::uint64_t{1} << 53)) return std::nullopt;
  return v;
}

// The value of `name` among "k=v&k=v" pairs, each part decoded; a pair
// with a malformed escape is passed over.
std::optional<std::string> pairValue(std::string_view text, std::string_view name, bool plusIsSpace) {
  auto decode = [&](std::string_view part) -> std::optional<std::string> {
    // In a form body '+' becomes a space before percent-decoding, so "a+b%2B" reads as "a b+"; a
    // query keeps '+' as itself.
    if (!plusIsSpace || part.find('+') == std::string_view::npos) return uri::PercentDecode(part);
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return uri::PercentDecode(spaced);
  };
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const auto key = decode(pair.substr(0, eq));
    if (key && *key == name) {
      // A key without '=' counts as present with an empty value; a value whose escape fails falls
      // through to later pairs, so "x=%zz&x=1" yields "1".
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string()) : decode(pair.substr(eq + 1));
      if (value) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    text.remove_prefix(amp + 1);
  }
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "authorization") || EqualFold(name, "cookie") || EqualFold(name, "set-cookie") ||
         EqualFold(name, "proxy-authorization");
}

std::string InspectSummaryJson(const InspectEntry& entry) {
  std::string out;
  out.reserve(256 + entry.target.size());
  out += '{';
  appendSummaryMembers(out, entry);
  out += '}';
  return out;
}

std::string InspectDetailJson(const InspectEntry& entry, bool reveal) {
  std::string out;
  // Base64 makes bodies about 4/3 larger; the reserve is an estimate and the string still grows
  // past it when needed.
  out.reserve(1024 + entry.target.size() + (entry.request.body.size() + entry.response.body.size()) * 4 / 3);
  out += '{';
  appendSummaryMembers(out, entry);
  out += ",\"scheme\":";
  appendString(out, entry.scheme);
  out += ",\"host\":";
  appendString(out, entry.host);
  out += ",\"request\":";
  appendMessage(out, entry.request, reveal);
  out += ",\"response\":";
  appendMessage(out, entry.response, reveal);
  out += ",\"replayable\":";
  appendBool(out, !entry.request.bodyCut());
  out += '}';
  return out;
}

Result<ReplayEdit> ReadReplayEdit(std::string_view json, std::size_t maxBody) {
  static constexpr std::string_view kKeys[] = {"method", "target", "headers", "body"};
  ReplayEdit edit;
  std::optional<std::string> body64;
  std::string wrong;  // the first member that did not read
  tunnel::json::Reader r(json);
  // f is the index into kKeys of the member met, so kWhat below must keep the same order.
  r.readDocument(kKeys, [&](int f) {
    // wasOk lets only the member whose reading turned the reader bad be named, and wrong keeps
    // just the first such message.
    const bool wasOk = r.ok();
    switch (f) {
      case 0:
        r.readOptionalText(edit.method);
        break;
      case 1:
        r.readOptionalText(edit.target);
        break;
      case 2: {
        std::vector<InspectField> fields;
        bool tooMany = false;
        bool notPair = false;
        const bool given = r.readArray([&] {
          // Past kReplayMaxHeaders the remaining items are skipped, not stored, so a long list
          // cannot grow fields; tooMany then refuses the edit.
          if (fields.size() >= kReplayMaxHeaders) {
            tooMany = true;
            return r.skipValue();
          }
          std::string pair[2];
          std::size_t n = 0;
          const bool isArray = r.readArray([&] {
            // Items past the second are skipped but still counted, so [name, value, extra] gives n
            // of 3 and is refused as not a pair.
            if (n < 2) {
              r.readText(pair[n]);
            } else {
              r.skipValue();
            }
            ++n;
          });
          if (!isArray || n != 2) {
            notPair = true;
            return;
          }
          fields.emplace_back(std::move(pair[0]), std::move(pair[1]));
        });
        if (notPair && wrong.empty()) wrong = "headers: each must be [name, value]";
        if (tooMany && wrong.empty()) wrong = "headers: more than " + std::to_string(kReplayMaxHeaders);
        // Only a list read as an array replaces the fields; otherwise edit.headers stays empty and
        // the stored fields are kept.
        if (given) edit.headers = std::move(fields);
        break;
      }
      default:
        r.readOptionalText(body64);
        break;
    }
    if (wasOk && !r.ok() && wrong.empty()) {
      static constexpr std::string_view kWhat[] = {"method: not a string", "target: not a string",
                                                   "headers: not a list of [name, value] strings",
                                                   "body: not a Base64 string"};
      wrong = kWhat[f];
    }
  });
  // The checks go from the whole to the parts: broken JSON first, then the first member that
  // failed to read, then a document that is not an object.
  if (!r.syntaxOk()) return Error("the edit is not valid JSON");
  if (!wrong.empty()) return Error(wrong);
  if (!r.ok()) return Error("the edit is not a JSON object");

  if (edit.method && (edit.method->size() > kReplayMaxMethod || !IsToken(*edit.method))) {
    return Error("method: not an HTTP method");
  }
  if (edit.target) {
    const std::string& t = *edit.target;
    if (t.empty() || t.front() != '/' || t.size() > kReplayMaxTarget || hasControlOrBlank(t)) {
      return Error("target: not a path starting with \"/\", of at most 8 KiB, without blanks");
    }
  }
  if (edit.headers) {
    std::size_t headBytes = 0;
    for (const auto& [name, value] : *edit.headers) {
      if (!IsToken(name)) return Error("headers: a name is not an HTTP token");
      if (!isFieldValue(value)) return Error("headers: a value holds CR, LF or NUL");
      // Each field counts as "name: value" plus CRLF, 4 bytes beyond name and value; ["a","b"]
      // counts 6.
      headBytes += name.size() + value.size() + 4;
    }
    if (headBytes > kReplayMaxHeadBytes) return Error("headers: more than 64 KiB");
  }
  if (body64) {
    auto decoded = Base64Decode(*body64);
    if (!decoded) return Error::Wrap("body", decoded.error());
    // The limit applies to the decoded bytes, not to the Base64 text, which is about 4/3 longer.
    if (decoded->size() > maxBody) return Error("body: larger than the limit");
    edit.body = std::move(*decoded);
  }
  return edit;
}

Result<InspectEntry> ApplyReplayEdit(const InspectEntry& stored, const ReplayEdit& edit) {
  // Replaying a cut body would send only its stored prefix, so it can be replayed only when the
  // edit gives the whole body.
  if (!edit.body && stored.request.bodyCut()) {
    return Error("the stored body was cut; a replay needs the whole body given");
  }
  InspectEntry out;
  out.client = stored.client;
  out.scheme = stored.scheme;
  out.host = stored.host;
  out.method = edit.method.value_or(stored.method);
  out.target = edit.target.value_or(stored.target);
  if (edit.headers) {
    // Given headers replace every stored field and fieldsCut is not copied, as the list is now the
    // edit's in full.
    out.request.fields = *edit.headers;
  } else {
    out.request.fields = stored.request.fields;
    out.request.fieldsCut = stored.request.fieldsCut;
  }
  out.request.body = edit.body.value_or(stored.request.body);
  // bodySize follows the body that will be sent, which may differ from the stored exchange's size.
  out.request.bodySize = out.request.body.size();
  out.replayOf = stored.id;
  return out;
}

InspectRoute RouteInspect(std::string_view path) {
  using Kind = InspectRoute::Kind;
  InspectRoute route;
  constexpr std::string_view kRoot = "/inspect/";
  // "/inspect" without the slash is notFound rather than none, so it is still answered as an
  // inspector path.
  if (path == kRoot.substr(0, kRoot.size() - 1)) {
    route.kind = Kind::notFound;
    return route;
  }
  if (!path.starts_with(kRoot)) return route;
  path.remove_prefix(kRoot.size());
  route.kind = Kind::notFound;

  // An asset name may not hold '/', so "-/a/b" and "-/" are both notFound.
  if (path.starts_with("-/")) {
    const std::string_view name = path.substr(2);
    if (!name.empty() && name.find('/') == std::string_view::npos) {
      route.kind = Kind::asset;
      route.asset = std::string(name);
    }
    return route;
  }

  const std::size_t slash = path.find('/');
  const std::string_view sub = path.substr(0, slash);
  // Reserved names are never a tunnel's, so they have nothing to show.
  if (!IsValidSubdomain(sub)) return route;
  if (slash == std::string_view::npos) {
    route.kind = Kind::slashless;
    route.subdomain = std::string(sub);
    return route;
  }
  const std::string_view rest = path.substr(slash + 1);
  // An empty rest is the page itself: "/inspect/abc/" gives page with subdomain "abc".
  static constexpr std::pair<std::string_view, Kind> kFixed[] = {
      {"", Kind::page},           {"login", Kind::login},   {"logout", Kind::logout},
      {"session", Kind::session}, {"events", Kind::events},
  };
  for (const auto& [name, kind] : kFixed) {
    if (rest == name) route.kind = kind;
  }
  constexpr std::string_view kExchanges = "exchanges/";
  if (route.kind == Kind::notFound && rest.starts_with(kExchanges)) {
    std::string_view tail = rest.substr(kExchanges.size());
    Kind kind = Kind::detail;
    constexpr std::string_view kReplay = "/replay";
    // Only one "/replay" is stripped: "7/replay" gives replay of 7, while "7/replay/replay" leaves
    // "7/replay", which readId refuses.
    if (tail.ends_with(kReplay)) {
      tail.remove_suffix(kReplay.size());
      kind = Kind::replay;
    }
    if (const auto id = readId(tail)) {
      route.kind = kind;
      route.id = *id;
    }
  }
  // notFound routes carry no subdomain, so a set subdomain always means a matched route.
  if (route.kind != Kind::notFound) route.subdomain = std::string(sub);
  return route;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  return pairValue(query, name, false);
}

std::optional<std::string> FormValue(std::string_view body, std::string_view name) {
  return pairValue(body, name, true);
}

}  // namespace burrow::relay
