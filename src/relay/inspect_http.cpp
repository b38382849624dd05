// The request inspector on the admin listener: its page and login, the
// JSON the page reads, the event stream of new exchanges and replays.
//
// A browser holds only a session cookie (HttpOnly, SameSite=Strict, scoped
// to the subdomain's path); every request that changes something also
// carries the session's own csrf token in a header, which a page of another
// origin cannot read. A session lets its holder in only while the token it
// logged in with still owns the name.
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <memory>
#include <utility>

#include "common/base64.hpp"
#include "relay/inspect_assets.hpp"
#include "relay/inspect_sessions.hpp"
#include "relay/inspect_view.hpp"
#include "relay/server.hpp"
#include "relay/server_conn.hpp"
#include "relay/tokens.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::relay {

namespace asio = boost::asio;
using namespace server_detail;

namespace {

constexpr std::string_view kCookieName = "burrow_inspect";
constexpr std::uint64_t kLoginBodyBytes = 4 * 1024;
constexpr std::uint64_t kReplayBodyBytes = 1 << 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

const std::vector<Field> kGuardHeaders = {
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
     "form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
};

const std::string kJson = "application/json";
const std::string kPlain = "text/plain; charset=utf-8";
const std::string kHtmlType = "text/html; charset=utf-8";

// A JSON string, through the tunnel's writer (HTML-safe, always UTF-8).
std::string jsonString(std::string_view text) {
  std::string out;
  tunnel::json::appendString(out, text);
  return out;
}

std::string jsonError(std::string_view text) { return "{\"error\":" + jsonString(text) + "}"; }

std::string cookieFor(std::string_view subdomain, std::string_view value, std::int64_t maxAgeSeconds) {
  return std::string(kCookieName) + "=" + std::string(value) + "; Path=/inspect/" + std::string(subdomain) +
         "/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAgeSeconds);
}

// The page's own origin, or no word on it: an Origin other than this
// listener's, or a Sec-Fetch-Site other than same-origin, is a request that
// another site made the browser send.
bool sameOrigin(const RequestHead& head) {
  const auto origins = headerValues(head.fields, "origin");
  if (!origins.empty()) {
    const std::string own = "http://" + headerValue(head.fields, "host");
    if (origins.size() != 1 || !EqualFold(origins.front(), own)) return false;
  }
  const auto sites = headerValues(head.fields, "sec-fetch-site");
  if (!sites.empty() && (sites.size() != 1 || sites.front() != "same-origin")) return false;
  return true;
}

bool csrfMatches(const RequestHead& head, const InspectSession& session) {
  const auto values = headerValues(head.fields, "x-inspect-csrf");
  return values.size() == 1 && !values.front().empty() && SameSecret(values.front(), session.csrf);
}

std::optional<std::string> sessionCookie(const RequestHead& head) {
  std::string joined;
  for (const auto& value : headerValues(head.fields, "cookie")) {
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  return CookieValue(joined, kCookieName);
}

// One answer of the inspector.
struct Answer {
  int status = 200;
  std::string type = kPlain;
  std::string body;
  std::vector<Field> extra;
  bool asset = false;  // cached by the browser, checked again each time
};

Answer json(int status, std::string body) { return Answer{status, kJson, std::move(body), {}, false}; }

}  // namespace

// An event stream's link to the server. The stream owns it together with
// the server's list, so neither outlives what it points at: the stream
// clears `wake` when it ends, the server drops entries marked `gone`.
struct Server::InspectStream {
  std::string subdomain;
  asio::steady_timer* wake = nullptr;
  bool pending = false;  // something to look at since the stream last looked
  bool reset = false;    // the ring was emptied for a new owner
  bool gone = false;
};

std::optional<std::string> Server::inspectOwner(std::string_view subdomain) const {
  Tunnel* live = registry_.FindSubdomain(subdomain);
  if (live && live->live()) return live->identity().tokenDigest;
  return inspect_.Owner(subdomain);
}

std::optional<InspectSession> Server::inspectSession(const RequestHead& head, std::string_view subdomain) {
  const auto id = sessionCookie(head);
  if (!id) return std::nullopt;
  const InspectSession* session = inspectSessions_.Find(*id, subdomain, unixMillisNow());
  if (!session) return std::nullopt;
  if (!settings_.inspectOpen) {
    const auto owner = inspectOwner(subdomain);
    if (!owner || !SameSecret(session->ownerDigest, *owner)) return std::nullopt;
  }
  return *session;
}

std::uint64_t Server::recordInspect(const std::string& subdomain, const std::string& ownerDigest,
                                    InspectEntry entry) {
  if (subdomain.empty() || !inspect_.enabled()) return 0;
  // Record would empty a ring of another owner by itself; this also tells
  // the streams still showing that owner's traffic.
  inspectOwnerIs(subdomain, ownerDigest);
  const std::uint64_t id = inspect_.Record(subdomain, ownerDigest, std::move(entry));
  metrics_.inspectBytes(inspect_.bytes());
  wakeInspectStreams(subdomain);
  return id;
}

void Server::inspectOwnerIs(const std::string& subdomain, const std::string& ownerDigest) {
  if (!inspect_.enabled()) return;
  const auto owner = inspect_.Owner(subdomain);
  if (!owner || *owner == ownerDigest) return;
  inspect_.Forget(subdomain);
  inspectSessions_.RemoveSubdomain(subdomain);
  metrics_.inspectBytes(inspect_.bytes());
  wakeInspectStreams(subdomain, true);
}

void Server::wakeInspectStreams(std::string_view subdomain, bool reset) {
  std::erase_if(inspectStreams_, [](const auto& stream) { return stream->gone; });
  for (const auto& stream : inspectStreams_) {
    if (!subdomain.empty() && stream->subdomain != subdomain) continue;
    stream->pending = true;
    if (reset) stream->reset = true;
    if (stream->wake) stream->wake->cancel();
  }
}

asio::awaitable<bool> Server::answerInspect(Conn& conn, const RequestHead& head, RequestParser& parser) {
  const std::string target = originForm(head.target);
  const std::string path = targetPath(target);
  const std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string();
  const InspectRoute route = RouteInspect(path);
  const std::string& sub = route.subdomain;
  const std::int64_t now = unixMillisNow();

  // Only a login and a replay carry a body worth reading; any other body
  // ends the connection after the answer, as on the rest of this listener.
  bool keep = head.keepAlive && !stopping_;
  std::string body;
  if (!parser.is_done()) {
    const bool wanted = head.method == "POST" &&
                        (route.kind == InspectRoute::Kind::login || route.kind == InspectRoute::Kind::replay);
    if (wanted) {
      const std::uint64_t limit = route.kind == InspectRoute::Kind::login ? kLoginBodyBytes : kReplayBodyBytes;
      const BodyRead read = co_await conn.readBody(parser, head, limit, settings_.bodyStall, settings_.writeStall);
      if (read == BodyRead::gone) co_return false;
      if (read != BodyRead::ok) {
        keep = false;
        const Answer refused = read == BodyRead::tooLarge
                                   ? json(413, jsonError("the body passes the limit of " + std::to_string(limit) +
                                                         " bytes"))
                                   : json(400, jsonError("the body could not be read"));
        std::vector<Field> fields = kGuardHeaders;
        fields.emplace_back("cache-control", "no-store");
        fields.emplace_back("content-type", refused.type);
        co_await conn.write(responseHead(refused.status, fields, refused.body.size(), true), refused.body,
                            settings_.writeStall);
        co_return false;
      }
      body = std::move(parser.get().body());
    } else {
      keep = false;
    }
  }

  const bool get = head.method == "GET" || head.method == "HEAD";
  const bool post = head.method == "POST";
  auto notAllowed = [&](std::string_view allow) {
    Answer a = json(405, jsonError("method not allowed"));
    a.extra.emplace_back("allow", std::string(allow));
    return a;
  };
  auto unauthorised = [] { return json(401, jsonError("log in with the tunnel's token")); };

  Answer answer;
  switch (route.kind) {
    case InspectRoute::Kind::none:
    case InspectRoute::Kind::notFound:
      answer = Answer{404, kPlain, "not found\n", {}, false};
      break;

    case InspectRoute::Kind::asset: {
      const auto asset = FindInspectAsset(route.asset);
      if (!get) {
        answer = notAllowed("GET, HEAD");
      } else if (!asset) {
        answer = Answer{404, kPlain, "not found\n", {}, false};
      } else {
        answer = Answer{200, std::string(asset->type), std::string(asset->body), {}, true};
      }
      break;
    }

    case InspectRoute::Kind::slashless:
      answer = Answer{308, kPlain, "", {{"location", "/inspect/" + sub + "/"}}, false};
      break;

    case InspectRoute::Kind::page: {
      if (!get) {
        answer = notAllowed("GET, HEAD");
        break;
      }
      if (inspectSession(head, sub)) {
        answer = Answer{200, kHtmlType, std::string(InspectPageHtml()), {}, false};
      } else if (settings_.inspectOpen) {
        // A development relay on loopback: whoever reaches it may look.
        const InspectSession& made = inspectSessions_.Create(sub, inspectOwner(sub).value_or(""), now);
        answer = Answer{200, kHtmlType, std::string(InspectPageHtml()),
                        {{"set-cookie", cookieFor(sub, made.id, InspectSessions::kLifetimeMillis / 1000)}},
                        false};
      } else {
        answer = Answer{401, kHtmlType, std::string(InspectLoginHtml(false)), {}, false};
      }
      break;
    }

    case InspectRoute::Kind::login: {
      if (!post) {
        answer = notAllowed("POST");
        break;
      }
      if (!sameOrigin(head)) {
        answer = Answer{403, kPlain, "cross-origin login refused\n", {}, false};
        break;
      }
      if (!loginThrottle_.Allowed(conn.peer, now)) {
        answer = Answer{429, kHtmlType, std::string(InspectLoginHtml(true)), {{"retry-after", "60"}}, false};
        break;
      }
      // The same work and the same answer whether or not the name has an
      // owner, so a failed login tells nothing about which names exist.
      const std::string token = FormValue(body, "token").value_or("");
      const std::string digest = TokenDigest(token);
      const auto owner = inspectOwner(sub);
      const bool known = owner && tokens_.FindByDigest(*owner) != nullptr;
      const bool same = SameSecret(digest, owner.value_or(std::string(digest.size(), '0')));
      if (!token.empty() && known && same) {
        const InspectSession& made = inspectSessions_.Create(sub, *owner, now);
        answer = Answer{303, kPlain, "",
                        {{"location", "/inspect/" + sub + "/"},
                         {"set-cookie", cookieFor(sub, made.id, InspectSessions::kLifetimeMillis / 1000)}},
                        false};
      } else {
        loginThrottle_.Failed(conn.peer, now);
        answer = Answer{401, kHtmlType, std::string(InspectLoginHtml(true)), {}, false};
      }
      break;
    }

    case InspectRoute::Kind::logout: {
      if (!post) {
        answer = notAllowed("POST");
        break;
      }
      const auto id = sessionCookie(head);
      const InspectSession* found = id ? inspectSessions_.Find(*id, sub, now) : nullptr;
      if (!found) {
        answer = unauthorised();
      } else if (!sameOrigin(head) || !csrfMatches(head, *found)) {
        answer = json(403, jsonError("the request lacks the page's csrf token or comes from another origin"));
      } else {
        inspectSessions_.Remove(*id);
        wakeInspectStreams(sub);
        answer = Answer{204, kPlain, "", {{"set-cookie", cookieFor(sub, "", 0)}}, false};
      }
      break;
    }

    case InspectRoute::Kind::session: {
      if (!get) {
        answer = notAllowed("GET, HEAD");
        break;
      }
      const auto session = inspectSession(head, sub);
      if (!session) {
        answer = unauthorised();
        break;
      }
      Tunnel* live = registry_.FindSubdomain(sub);
      answer = json(200, "{\"subdomain\":" + jsonString(sub) + ",\"csrf\":" + jsonString(session->csrf) +
                             ",\"live\":" + (live && live->live() ? "true" : "false") +
                             ",\"limits\":{\"entries\":" + std::to_string(inspect_.limits().entriesPerTunnel) +
                             ",\"bodyBytes\":" + std::to_string(inspect_.limits().bodyBytes) + "}}");
      break;
    }

    case InspectRoute::Kind::events: {
      if (head.method != "GET") {
        answer = notAllowed("GET");
        break;
      }
      const auto session = inspectSession(head, sub);
      if (!session) {
        answer = unauthorised();
        break;
      }
      std::erase_if(inspectStreams_, [](const auto& stream) { return stream->gone; });
      const auto here = std::count_if(inspectStreams_.begin(), inspectStreams_.end(),
                                      [&](const auto& stream) { return stream->subdomain == sub; });
      if (stopping_ || inspectStreams_.size() >= kStreamsTotal ||
          static_cast<std::size_t>(here) >= kStreamsPerSubdomain) {
        answer = json(503, jsonError("too many open event streams; close another page first"));
        answer.extra.emplace_back("retry-after", "5");
        break;
      }
      std::vector<Field> fields = kGuardHeaders;
      fields.emplace_back("cache-control", "no-store");
      fields.emplace_back("content-type", "text/event-stream");
      // Without a length the stream's end is the connection's.
      co_return co_await inspectEvents(conn, session->id, sub, responseHead(200, fields, std::nullopt, true));
    }

    case InspectRoute::Kind::detail: {
      if (!get) {
        answer = notAllowed("GET, HEAD");
        break;
      }
      if (!inspectSession(head, sub)) {
        answer = unauthorised();
        break;
      }
      const InspectEntry* entry = inspect_.Find(sub, route.id);
      answer = entry ? json(200, InspectDetailJson(*entry, QueryValue(query, "reveal") == "1"))
                     : json(404, jsonError("this exchange is no longer kept"));
      break;
    }

    case InspectRoute::Kind::replay: {
      if (!post) {
        answer = notAllowed("POST");
        break;
      }
      const auto session = inspectSession(head, sub);
      if (!session) {
        answer = unauthorised();
        break;
      }
      if (!sameOrigin(head) || !csrfMatches(head, *session)) {
        answer = json(403, jsonError("the request lacks the page's csrf token or comes from another origin"));
        break;
      }
      const std::string type = headerValue(head.fields, "content-type");
      const std::string_view mediaType = TrimOws(std::string_view(type).substr(0, type.find(';')));
      if (!EqualFold(mediaType, "application/json")) {
        answer = json(415, jsonError("a replay takes application/json"));
        break;
      }
      conn.setDeadline(kNever);  // the exchange keeps its own deadline
      auto [status, text] = co_await inspectReplay(*session, route.id, body);
      answer = json(status, std::move(text));
      break;
    }
  }

  std::vector<Field> fields = kGuardHeaders;
  fields.emplace_back("cache-control", answer.asset ? "no-cache" : "no-store");
  if (!answer.body.empty() || answer.status != 204) fields.emplace_back("content-type", answer.type);
  for (auto& field : answer.extra) fields.push_back(std::move(field));
  keep = keep && !stopping_;
  const bool noBody = answer.status == 204 || answer.status == 304;
  const std::string text =
      responseHead(answer.status, fields, noBody ? std::nullopt : std::optional(answer.body.size()), !keep);
  if (head.method == "HEAD" || noBody) answer.body.clear();
  co_return co_await conn.write(text, answer.body, settings_.writeStall) && keep;
}

asio::awaitable<bool> Server::inspectEvents(Conn& conn, std::string sessionId, std::string subdomain,
                                            std::string head) {
  asio::steady_timer wake(io_);
  auto stream = std::make_shared<InspectStream>();
  stream->subdomain = subdomain;
  stream->wake = &wake;
  inspectStreams_.push_back(stream);
  // However the coroutine ends, the server stops pointing at its timer.
  struct Unlink {
    std::shared_ptr<InspectStream> stream;
    ~Unlink() {
      stream->wake = nullptr;
      stream->gone = true;
    }
  } unlink{stream};

  // Each write has the connection's write deadline; between writes the
  // stream may idle, with a comment every 15 s that finds a dead peer.
  auto send = [&](std::string text) -> asio::awaitable<bool> {
    const bool ok = co_await conn.write(text, {}, settings_.writeStall);
    conn.setDeadline(kNever);
    co_return ok;
  };
  // A comment right after the head: some clients (curl among them) show
  // nothing of a response, its head included, before its first body bytes.
  bool ok = co_await send(std::move(head) + ": open\n\n");
  std::uint64_t last = 0;
  while (ok && !stopping_) {
    stream->pending = false;
    // A new owner drops the session too; the page is told why first.
    const InspectSession* session = inspectSessions_.Find(sessionId, subdomain, unixMillisNow());
    bool ownerChanged = stream->reset;
    if (!ownerChanged && !session) break;
    if (!ownerChanged && !settings_.inspectOpen) {
      const auto owner = inspectOwner(subdomain);
      ownerChanged = !owner || !SameSecret(session->ownerDigest, *owner);
    }
    if (ownerChanged) {
      co_await send("event: reset\ndata: {}\n\n");
      break;
    }
    std::string events;
    for (const InspectEntry* entry : inspect_.Since(subdomain, last)) {
      events += "event: exchange\ndata: " + InspectSummaryJson(*entry) + "\n\n";
      last = entry->id;
    }
    if (!events.empty()) {
      ok = co_await send(std::move(events));
      continue;
    }
    if (stream->pending) continue;
    wake.expires_after(kKeepAliveEvery);
    auto [ec] = co_await wake.async_wait(kTuple);
    if (!ec) ok = co_await send(": keep-alive\n\n");
  }
  co_return false;
}

asio::awaitable<std::pair<int, std::string>> Server::inspectReplay(const InspectSession& session, std::uint64_t id,
                                                                   std::string_view body) {
  const InspectEntry* stored = inspect_.Find(session.subdomain, id);
  if (!stored) co_return std::pair{404, jsonError("this exchange is no longer kept")};
  auto edit = ReadReplayEdit(body.empty() ? std::string_view("{}") : body, kReplayBodyBytes);
  if (!edit) co_return std::pair{400, jsonError(edit.error().message)};
  auto replay = ApplyReplayEdit(*stored, *edit);
  if (!replay) co_return std::pair{409, jsonError(replay.error().message)};
  stored = nullptr;  // the ring may move on while the replay waits

  Tunnel* live = registry_.FindSubdomain(session.subdomain);
  if (!live || !live->live()) co_return std::pair{503, jsonError("the tunnel is not live")};
  std::shared_ptr<Tunnel> tunnel = tunnels_.at(live->id());
  const TunnelIdentity identity = tunnel->identity();
  const auto busy = replaysInFlight_.find(tunnel->id());
  if (busy != replaysInFlight_.end() && busy->second >= kReplaysPerTunnel) {
    co_return std::pair{429, jsonError("four replays are already waiting for this tunnel")};
  }

  InspectEntry entry = std::move(*replay);
  entry.unixMillis = unixMillisNow();
  tunnel::HTTPRequestMessage request = tunnelRequest(entry.method, entry.target, entry.request.fields,
                                                     ForwardedFor{entry.client, entry.scheme, entry.host},
                                                     entry.request.body);

  const auto startedAt = Clock::now();
  const std::uint64_t tunnelId = tunnel->id();
  ++replaysInFlight_[tunnelId];
  ExchangeResult result = co_await tunnel->Exchange(std::move(request));
  tunnel.reset();
  if (--replaysInFlight_[tunnelId] == 0) replaysInFlight_.erase(tunnelId);

  TunnelAnswer answer = AnswerOf(result, entry.method == "HEAD", settings_.tunnel.answerWithin);
  entry.durationMs = std::chrono::duration<double, std::milli>(Clock::now() - startedAt).count();
  entry.status = answer.status;
  entry.response.fields = std::move(answer.fields);
  entry.response.bodySize = answer.body.size();
  entry.response.body = std::move(answer.body);
  entry.replayOf = id;
  const std::uint64_t newId = recordInspect(identity.subdomain, identity.tokenDigest, std::move(entry));
  const std::string ids = "\"id\":" + std::to_string(newId) + ",\"status\":" + std::to_string(answer.status);
  // The relay's own failures keep their status, as a visitor would see it.
  if (answer.ours()) co_return std::pair{answer.status, "{\"error\":" + jsonString(answer.detail) + "," + ids + "}"};
  co_return std::pair{200, "{" + ids + "}"};
}

}  // namespace burrow::relay
