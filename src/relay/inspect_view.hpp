#pragma once
// The inspector's words on the wire: entries as JSON for the page, the
// edits a "replay with changes" asks for, and the routing of the
// inspector's paths. Pure.
//
// Authorization, Cookie, Set-Cookie and Proxy-Authorization values are
// secrets: the JSON gives them as "" with "hidden": true unless reveal is
// asked for. Everything captured goes out as JSON strings (the writer
// escapes "<", ">" and "&"), bodies as Base64, so nothing captured can ever
// be read as markup.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "relay/inspect_ring.hpp"

namespace burrow::relay {

// Authorization, Cookie, Set-Cookie, Proxy-Authorization (any case).
bool IsSecretHeader(std::string_view name);

// {"id","time","method","target","status","durationMs","requestBytes",
//  "responseBytes","client","replayOf"(number or null)}
std::string InspectSummaryJson(const InspectEntry& entry);

// The summary's members, then "scheme","host",
// "request":{"headers":[{"name","value","hidden"}...],"headersCut",
//            "body"(Base64),"bodySize","bodyCut","contentType"},
// "response":{ same }, "replayable" (false when the request body was cut).
std::string InspectDetailJson(const InspectEntry& entry, bool reveal);

// A replay's changes, read from the page's JSON:
// {"method"?: text, "target"?: text, "headers"?: [[name, value], ...],
//  "body"?: Base64 text}. Absent or null members keep the stored
// request's; other members are ignored; "headers" replaces all the stored
// fields. Method: an HTTP token of at most kReplayMaxMethod bytes; target:
// starts with "/", at most kReplayMaxTarget bytes, no control characters
// or blanks; header names HTTP tokens, values without CR, LF or NUL, at
// most kReplayMaxHeaders fields of at most kReplayMaxHeadBytes together
// (each counted as "name: value" and a line break); the decoded body at
// most maxBody bytes. The text's own size is the caller's to bound (the
// JSON is read in one pass without a tree, nesting up to the reader's
// depth limit). An error says which member is wrong.
inline constexpr std::size_t kReplayMaxMethod = 32;
inline constexpr std::size_t kReplayMaxTarget = 8 * 1024;
inline constexpr std::size_t kReplayMaxHeaders = 100;
inline constexpr std::size_t kReplayMaxHeadBytes = 64 * 1024;
struct ReplayEdit {
  std::optional<std::string> method;
  std::optional<std::string> target;
  std::optional<std::vector<InspectField>> headers;
  std::optional<std::string> body;  // decoded
};
Result<ReplayEdit> ReadReplayEdit(std::string_view json, std::size_t maxBody);

// The request a replay sends: the stored one with the edit applied, its
// replayOf set to the stored id, without a response, id or times. An
// error when the stored body was cut and the edit gives no body.
Result<InspectEntry> ApplyReplayEdit(const InspectEntry& stored, const ReplayEdit& edit);

// What a path under /inspect/ asks for.
struct InspectRoute {
  enum class Kind {
    none,        // not an inspector path
    asset,       // /inspect/-/<name>: name in `asset`
    slashless,   // /inspect/<sub>: redirect to /inspect/<sub>/
    page,        // /inspect/<sub>/
    login,       // /inspect/<sub>/login
    logout,      // /inspect/<sub>/logout
    session,     // /inspect/<sub>/session
    events,      // /inspect/<sub>/events
    detail,      // /inspect/<sub>/exchanges/<id>
    replay,      // /inspect/<sub>/exchanges/<id>/replay
    notFound,    // under /inspect/ but nothing there
  };
  Kind kind = Kind::none;
  std::string subdomain;  // a valid subdomain when set
  std::string asset;
  std::uint64_t id = 0;
};
// path: the target's path without the query.
InspectRoute RouteInspect(std::string_view path);

// The query parameter `name` ("reveal=1&x=2"), percent-decoded; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// The value of `name` in an application/x-www-form-urlencoded body.
std::optional<std::string> FormValue(std::string_view body, std::string_view name);

}  // namespace burrow::relay
