// The request inspector through the real relay, the real agent and an
// origin on loopback, with curl as both the visitor and the inspector's
// browser: who gets in, what is kept of an exchange, replays reaching the
// origin, the live event stream, a name passing to another token, and the
// inspector turned off. The JSON is read with Boost.JSON, built header-only
// in this one file.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "e2e_support.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// 1 << 20 is 1048576 bytes, four times the 256 KiB the inspector keeps of a body.
constexpr std::uint64_t kMiB = 1 << 20;
const std::string kCurl = "/usr/bin/curl";

std::string lower(std::string s) {
  // Each char goes through unsigned char so that bytes above 127 reach tolower as valid values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The origin echoes a body sent to /echo, answers /slow after three
// seconds and says "ok" to anything else.
Reply originAnswer(const ReceivedRequest& request) {
  // Everything after the first space is kept, so path still ends in " HTTP/1.1"; starts_with
  // ignores that tail.
  const std::string path = request.head.substr(request.head.find(' ') + 1);
  const std::string body = path.starts_with("/echo") ? request.body : "ok";
  Reply reply;
  // The three-second delay lets a test keep replays in flight.
  if (path.starts_with("/slow")) reply.delay = 3s;
  // The Set-Cookie header gives the inspector a response secret to hide. Content-Length follows
  // the body: "ok" gives 2.
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: back=1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

// The requests the origin received whose head holds text (without case).
std::vector<ReceivedRequest> receivedWith(const OriginDouble& origin, const std::string& text) {
  std::vector<ReceivedRequest> found;
  for (const auto& request : origin.requests()) {
    // Both sides are lowered, so matches hold whatever case the relay forwards. Callers pass
    // request lines with a trailing space so that "?n=1" does not also match "?n=12".
    if (lower(request.head).find(lower(text)) != std::string::npos) found.push_back(request);
  }
  return found;
}

// The inspector of one relay, seen from curl.
struct InspectorClient {
  std::uint16_t adminPort = 0;

  std::string url(const std::string& path) const {
    // The inspector is served on the admin port, by IP address, not through a tunnel host name.
    return "http://127.0.0.1:" + std::to_string(adminPort) + path;
  }
  // Used as the Origin header when a test wants its request to count as same-origin.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(adminPort); }

  CurlResult login(const std::string& sub, const std::string& token,
                   const std::vector<std::string>& headers = {}) const {
    // --data-urlencode sends the token as a form field; an empty token still sends "token=".
    std::vector<std::string> args{"-X", "POST", "--data-urlencode", "token=" + token};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url("/inspect/" + sub + "/login"));
    return Curl(args, 20s);
  }

  // The session cookie's value of a successful login, "" otherwise.
  std::string cookieOf(const CurlResult& login) const {
    for (const auto& value : HeaderValues(login.head, "set-cookie")) {
      // "burrow_inspect=" is 15 characters; the value runs to the first ';', or to the end when
      // there is none.
      if (value.starts_with("burrow_inspect=")) return value.substr(15, value.find(';') - 15);
    }
    return "";
  }

  CurlResult get(const std::string& path, const std::string& cookie, std::chrono::seconds limit = 20s) const {
    return Curl({"-H", "Cookie: burrow_inspect=" + cookie, url(path)}, limit);
  }

  std::string csrf(const std::string& sub, const std::string& cookie) const {
    const CurlResult r = get("/inspect/" + sub + "/session", cookie);
    // Any non-200 answer gives ""; a 200 body without csrf makes at() throw.
    if (r.status != 200) return "";
    return std::string(bj::parse(r.body).at("csrf").as_string());
  }

  // What the event stream holds by now: its summaries, oldest first. The
  // stream stays open, so curl gives up after a second.
  std::vector<bj::object> summaries(const std::string& sub, const std::string& cookie) const {
    // The one-second limit cuts off the open stream, so the body holds only the events sent by
    // then.
    const CurlResult r = get("/inspect/" + sub + "/events", cookie, 1s);
    std::vector<bj::object> out;
    std::size_t at = 0;
    while ((at = r.body.find("event: exchange\ndata: ", at)) != std::string::npos) {
      // Skipping the 22 characters of the marker leaves at on the JSON; a data line cut off before
      // its newline ends the scan.
      at += 22;
      const std::size_t end = r.body.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(bj::parse(r.body.substr(at, end - at)).as_object());
    }
    return out;
  }

  // The id of the newest exchange with this target; 0 when there is none.
  std::uint64_t idOf(const std::string& sub, const std::string& cookie, const std::string& target) const {
    std::uint64_t id = 0;
    for (const auto& s : summaries(sub, cookie)) {
      // Later summaries overwrite earlier ones, so the last match, which is the newest, wins.
      if (s.at("target").as_string() == target) id = s.at("id").to_number<std::uint64_t>();
    }
    return id;
  }

  CurlResult replay(const std::string& sub, std::uint64_t id, const std::string& cookie,
                    const std::vector<std::string>& headers, const std::string& body) const {
    std::vector<std::string> args{"-X", "POST", "-H", "Cookie: burrow_inspect=" + cookie, "--data-binary", body};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(url("/inspect/" + sub + "/exchanges/" + std::to_string(id) + "/replay"));
    // The 40-second limit leaves room for a replay that waits on the origin.
    return Curl(args, 40s);
  }
};

// One relay, one agent on "insp" and one origin for the suite; each test
// uses paths of its own.
class Inspector : public ::testing::Test {
 protected:
  // Test-suite setup cannot use ASSERT. A relay that did not start just ends setup here, and SetUp
  // then fails each test with the relay's stderr.
  static void SetUpTestSuite() {
    dir = new ScratchDir;
    const std::string tokens = dir->file("tokens");
    owner = new std::string(AddToken(tokens, "ada").token);
    stranger = new std::string(AddToken(tokens, "bob").token);
    origin = new OriginDouble(originAnswer);
    relay = StartRelay(tokens).release();
    if (!relay->ready()) return;
    agent = StartAgent(relay->agentUrl(), *owner, "insp", origin->port()).release();
    // The wait's result is not checked here; SetUp checks the agent's output before every test
    // instead.
    agent->WaitForOutput(kAgentLive, 10s);
  }

  static void TearDownTestSuite() {
    // When setup stopped early, agent is still null, and deleting it does nothing.
    delete agent;
    delete relay;
    delete origin;
    delete owner;
    delete stranger;
    delete dir;
    agent = nullptr;
    relay = nullptr;
    origin = nullptr;
    dir = nullptr;
  }

  void SetUp() override {
    // The relay is checked first because agent is null when the relay did not start.
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    ASSERT_NE(agent->Stdout().find(kAgentLive), std::string::npos) << agent->Stderr();
    client.adminPort = relay->adminPort();
  }

  // Visits go through the public tunnel port under the "insp" host name, so the inspector records
  // them.
  std::string visit(const std::string& path) const { return TunnelUrl(relay->port(), "insp", path); }

  // A session for "insp" and its csrf token.
  std::pair<std::string, std::string> session() const {
    // An empty cookie skips the csrf request and gives a pair of empty strings.
    const std::string cookie = client.cookieOf(client.login("insp", *owner));
    return {cookie, cookie.empty() ? "" : client.csrf("insp", cookie)};
  }

  static ScratchDir* dir;
  static std::string* owner;
  static std::string* stranger;
  static OriginDouble* origin;
  static RelayProcess* relay;
  static ChildProcess* agent;
  InspectorClient client;
};

ScratchDir* Inspector::dir = nullptr;
std::string* Inspector::owner = nullptr;
std::string* Inspector::stranger = nullptr;
OriginDouble* Inspector::origin = nullptr;
RelayProcess* Inspector::relay = nullptr;
ChildProcess* Inspector::agent = nullptr;

TEST_F(Inspector, OnlyTheTunnelsTokenLogsIn) {
  // Without a cookie, the page answers 401 with the login form.
  const CurlResult page = client.get("/inspect/insp/", "");
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(HeaderValues(page.head, "content-type"), std::vector<std::string>{"text/html; charset=utf-8"});
  EXPECT_NE(page.body.find("<form"), std::string::npos) << page.body;
  // Each of these security headers must appear exactly once on the login form.
  for (const char* guard : {"content-security-policy", "x-content-type-options", "referrer-policy",
                            "x-frame-options", "cache-control"}) {
    EXPECT_EQ(HeaderValues(page.head, guard).size(), 1u) << guard;
  }

  const std::string own = "Origin: " + client.origin();
  const struct {
    const char* name;
    std::string sub, token;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"WrongToken", "insp", *stranger, {own}, 401},
      {"NoToken", "insp", "", {}, 401},
      // A name nobody holds fails like a wrong token: no oracle of names.
      {"NameWithoutOwner", "nobody-here", *owner, {}, 401},
      {"ForeignOrigin", "insp", *owner, {"Origin: http://evil.localhost"}, 403},
      {"CrossSiteFetch", "insp", *owner, {"Sec-Fetch-Site: cross-site"}, 403},
      {"RightToken", "insp", *owner, {own, "Sec-Fetch-Site: same-origin"}, 303},
  };
  // The bodies of the 401 answers are collected so the test can check that a wrong token, no token
  // and an unowned name cannot be told apart.
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = client.login(c.sub, c.token, c.headers);
    EXPECT_EQ(r.status, c.status) << r.head;
    const std::string cookie = client.cookieOf(r);
    // A refused login must set no session cookie.
    if (c.status != 303) {
      EXPECT_EQ(cookie, "");
      if (c.status == 401) failures.push_back(r.body);
      continue;
    }
    EXPECT_EQ(HeaderValues(r.head, "location"), std::vector<std::string>{"/inspect/insp/"});
    const auto set = HeaderValues(r.head, "set-cookie");
    ASSERT_EQ(set.size(), 1u);
    // Max-Age=43200 is twelve hours; Path limits the cookie to this name's pages.
    for (const char* attribute : {"; Path=/inspect/insp/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=43200"}) {
      EXPECT_NE(set[0].find(attribute), std::string::npos) << attribute << " in " << set[0];
    }
    // The session value is 64 characters long.
    ASSERT_EQ(cookie.size(), 64u);
    const CurlResult in = client.get("/inspect/insp/", cookie);
    EXPECT_EQ(in.status, 200);
    // Once signed in, the page is no longer the login form.
    EXPECT_NE(in.body, page.body);
    const CurlResult s = client.get("/inspect/insp/session", cookie);
    ASSERT_EQ(s.status, 200) << s.body;
    const bj::object o = bj::parse(s.body).as_object();
    EXPECT_EQ(o.at("subdomain").as_string(), "insp");
    EXPECT_EQ(o.at("csrf").as_string().size(), 64u);
    EXPECT_TRUE(o.at("live").as_bool());
    // The limits are 200 kept exchanges and 262144 bytes of each body.
    EXPECT_EQ(o.at("limits").at("entries").to_number<int>(), 200);
    EXPECT_EQ(o.at("limits").at("bodyBytes").to_number<int>(), 256 * 1024);
    // The session is the name's: another name's page does not take it.
    EXPECT_EQ(client.get("/inspect/other/session", cookie).status, 401);
  }
  // Exactly the three 401 cases were collected, and all three bodies must be identical.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0], failures[1]);
  EXPECT_EQ(failures[0], failures[2]);
}

TEST_F(Inspector, KeepsTheExchangeWithSecretsHiddenAndLongBodiesCut) {
  // Authorization and Cookie are the values expected to be hidden; X-Plain is a header that must
  // stay shown.
  const CurlResult secret = Curl({"-H", "Authorization: Bearer s3cret-value", "-H", "Cookie: sid=abc",
                                  "-H", "X-Plain: visible", visit("/detail-secret?q=1")});
  ASSERT_EQ(secret.status, 200) << secret.err;
  const std::string big = dir->file("big");
  // One MiB of 'z' is written to a file and sent with curl's @file form.
  WriteFile(big, std::string(kMiB, 'z'));
  const CurlResult upload = Curl({"--data-binary", "@" + big, visit("/detail-big")});
  ASSERT_EQ(upload.status, 200) << upload.err;

  const auto [cookie, csrf] = session();
  ASSERT_FALSE(cookie.empty());
  // The ids come from the event stream, matched on the target including its query.
  const std::uint64_t secretId = client.idOf("insp", cookie, "/detail-secret?q=1");
  const std::uint64_t bigId = client.idOf("insp", cookie, "/detail-big");
  ASSERT_NE(secretId, 0u);
  ASSERT_NE(bigId, 0u);

  // The request's headers by name (lower case): value and whether hidden.
  auto headers = [](const bj::object& message) {
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const auto& h : message.at("headers").as_array()) {
      out[lower(std::string(h.at("name").as_string()))] = {std::string(h.at("value").as_string()),
                                                           h.at("hidden").as_bool()};
    }
    return out;
  };
  const struct {
    const char* query;
    std::string authorization, cookie;
    bool hidden;
  } views[] = {{"", "", "", true}, {"?reveal=1", "Bearer s3cret-value", "sid=abc", false}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.query);
    const CurlResult r = client.get("/inspect/insp/exchanges/" + std::to_string(secretId) + v.query, cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(HeaderValues(r.head, "content-type"), std::vector<std::string>{"application/json"});
    const bj::object d = bj::parse(r.body).as_object();
    EXPECT_EQ(d.at("method").as_string(), "GET");
    EXPECT_EQ(d.at("status").to_number<int>(), 200);
    const auto request = headers(d.at("request").as_object());
    EXPECT_EQ(request.at("authorization"), std::pair(v.authorization, v.hidden));
    EXPECT_EQ(request.at("cookie"), std::pair(v.cookie, v.hidden));
    EXPECT_EQ(request.at("x-plain"), std::pair(std::string("visible"), false));
    const auto response = headers(d.at("response").as_object());
    // The origin's Set-Cookie is hidden or revealed in the same way as the request's secrets.
    EXPECT_EQ(response.at("set-cookie").second, v.hidden);
    // Bodies come back base64-encoded; "ok" is what originAnswer sends for a path that is not
    // /echo.
    EXPECT_EQ(*Base64Decode(d.at("response").at("body").as_string()), "ok");
  }

  const CurlResult r = client.get("/inspect/insp/exchanges/" + std::to_string(bigId), cookie);
  ASSERT_EQ(r.status, 200);
  const bj::object d = bj::parse(r.body).as_object();
  const auto& request = d.at("request").as_object();
  // bodySize reports all 1048576 bytes, though only the first 262144 are kept.
  EXPECT_EQ(request.at("bodySize").to_number<std::uint64_t>(), kMiB);
  EXPECT_TRUE(request.at("bodyCut").as_bool());
  EXPECT_EQ(*Base64Decode(request.at("body").as_string()), std::string(256 * 1024, 'z'));
  // A cut body makes the stored exchange not replayable as it stands.
  EXPECT_FALSE(d.at("replayable").as_bool());
  // A cut body cannot be sent again unless the replay brings one.
  const CurlResult again = client.replay("insp", bigId, cookie,
                                         {"Content-Type: application/json", "X-Inspect-Csrf: " + csrf}, "{}");
  // "{}" supplies no body, so the replay is refused with 409.
  EXPECT_EQ(again.status, 409) << again.body;

  // An unknown id gives 404; a known id without a cookie still gives 401.
  EXPECT_EQ(client.get("/inspect/insp/exchanges/999999999", cookie).status, 404);
  EXPECT_EQ(client.get("/inspect/insp/exchanges/" + std::to_string(secretId), "").status, 401);
}

TEST_F(Inspector, ReplaySendsTheStoredRequestAgainOnlyFromThePage) {
  // An /echo path makes the response body equal the request body, which shows that a replay's body
  // reached the origin and came back.
  const CurlResult first = Curl({"-H", "X-Probe: replay-one", "-H", "Content-Type: text/plain", "--data-binary",
                                 "first body", visit("/echo/replay?n=1")});
  ASSERT_EQ(first.status, 200) << first.err;
  ASSERT_EQ(first.body, "first body");
  const auto [cookie, csrf] = session();
  ASSERT_FALSE(csrf.empty());
  const std::uint64_t id = client.idOf("insp", cookie, "/echo/replay?n=1");
  ASSERT_NE(id, 0u);

  const std::string json = "Content-Type: application/json";
  const std::string token = "X-Inspect-Csrf: " + csrf;
  const struct {
    const char* name;
    std::string cookie;
    std::vector<std::string> headers;
    std::string body;
    std::uint64_t id;
    int status;
  } refused[] = {
      {"NoSession", "", {json, token}, "{}", id, 401},
      {"NoCsrf", cookie, {json}, "{}", id, 403},
      {"WrongCsrf", cookie, {json, "X-Inspect-Csrf: " + std::string(64, 'a')}, "{}", id, 403},
      {"ForeignOrigin", cookie, {json, token, "Origin: http://evil.localhost"}, "{}", id, 403},
      {"CrossSiteFetch", cookie, {json, token, "Sec-Fetch-Site: cross-site"}, "{}", id, 403},
      {"NotJson", cookie, {"Content-Type: text/plain", token}, "{}", id, 415},
      {"BadMethod", cookie, {json, token}, R"({"method":"NO WAY"})", id, 400},
      {"BadTarget", cookie, {json, token}, R"({"target":"no-slash"})", id, 400},
      {"UnknownExchange", cookie, {json, token}, "{}", 999999999, 404},
  };
  // Every refusal must carry a JSON body with an error field.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const CurlResult r = client.replay("insp", c.id, c.cookie, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(bj::parse(r.body).as_object().contains("error")) << r.body;
  }
  // The origin still holds only the first request, so none of the refused replays was forwarded.
  EXPECT_EQ(receivedWith(*origin, "/echo/replay?n=1").size(), 1u) << "a refused replay reached the origin";

  // As stored, then with every part changed.
  const struct {
    const char* name;
    std::string edit;
    std::string requestLine, probe, body;
  } sent[] = {
      {"AsStored", "{}", "POST /echo/replay?n=1 ", "x-probe: replay-one", "first body"},
      {"Changed",
       R"({"method":"PUT","target":"/echo/replay?n=2","headers":[["X-Probe","replay-two"],)"
       R"(["Content-Type","text/plain"]],"body":")" +
           Base64Encode("changed body") + "\"}",
       "PUT /echo/replay?n=2 ", "x-probe: replay-two", "changed body"},
  };
  for (const auto& s : sent) {
    SCOPED_TRACE(s.name);
    // Counting before each replay keeps the check independent of what earlier runs sent.
    const std::size_t before = receivedWith(*origin, s.requestLine).size();
    // The admin origin is sent so the Origin check passes.
    const CurlResult r = client.replay("insp", id, cookie, {json, token, "Origin: " + client.origin()}, s.edit);
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::object answer = bj::parse(r.body).as_object();
    EXPECT_EQ(answer.at("status").to_number<int>(), 200);
    const auto received = receivedWith(*origin, s.requestLine);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_TRUE(received.back().head.starts_with(s.requestLine)) << received.back().head;
    EXPECT_NE(lower(received.back().head).find(s.probe), std::string::npos) << received.back().head;
    EXPECT_EQ(received.back().body, s.body);

    // The replay's answer names the new exchange, whose detail must point back to the original
    // with replayOf.
    const std::uint64_t newId = answer.at("id").to_number<std::uint64_t>();
    const CurlResult detail = client.get("/inspect/insp/exchanges/" + std::to_string(newId), cookie);
    ASSERT_EQ(detail.status, 200);
    const bj::object d = bj::parse(detail.body).as_object();
    EXPECT_EQ(d.at("replayOf").to_number<std::uint64_t>(), id);
    EXPECT_EQ(*Base64Decode(d.at("response").at("body").as_string()), s.body);
  }
}

TEST_F(Inspector, AtMostFourReplaysWaitForOneTunnel) {
  ASSERT_EQ(Curl({visit("/replay-bound")}).status, 200);
  const auto [cookie, csrf] = session();
  ASSERT_FALSE(csrf.empty());
  const std::uint64_t id = client.idOf("insp", cookie, "/replay-bound");
  ASSERT_NE(id, 0u);
  // Retargeting the replays to /slow makes each one hold its slot for three seconds.
  const std::string edit = R"({"target":"/slow/replay-bound"})";
  const std::string url = client.url("/inspect/insp/exchanges/" + std::to_string(id) + "/replay");
  const std::size_t before = receivedWith(*origin, "/slow/replay-bound").size();

  std::vector<std::unique_ptr<ChildProcess>> waiting;
  for (int i = 0; i < 4; ++i) {
    // Four separate curl processes let the replays run at the same time.
    waiting.push_back(std::make_unique<ChildProcess>(
        kCurl, std::vector<std::string>{"-sS", "--noproxy", "*", "--max-time", "30", "-X", "POST", "-H",
                                        "Cookie: burrow_inspect=" + cookie, "-H", "Content-Type: application/json",
                                        "-H", "X-Inspect-Csrf: " + csrf, "--data-binary", edit, url}));
  }
  // Waiting until the origin has received all four guarantees they are still in flight when the
  // fifth arrives.
  ASSERT_TRUE(WaitUntil([&] { return receivedWith(*origin, "/slow/replay-bound").size() == before + 4; }, 10s));
  const CurlResult fifth =
      client.replay("insp", id, cookie, {"Content-Type: application/json", "X-Inspect-Csrf: " + csrf}, edit);
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  for (auto& replay : waiting) {
    ASSERT_TRUE(replay->Wait(20s).has_value());
    // curl prints the replay's JSON to stdout, so each one must report an origin status of 200.
    EXPECT_NE(replay->Stdout().find("\"status\":200"), std::string::npos) << replay->Stdout();
  }
  // The count is still four, so the refused fifth never reached the origin.
  EXPECT_EQ(receivedWith(*origin, "/slow/replay-bound").size(), before + 4);
}

TEST_F(Inspector, EventStreamShowsNewExchangesAsTheyHappen) {
  const auto [cookie, csrf] = session();
  ASSERT_FALSE(cookie.empty());
  // -N turns off curl's buffering, and -i puts the response head on stdout, so the content type
  // shows as soon as the stream opens.
  ChildProcess stream(kCurl, {"-sS", "-N", "-i", "--noproxy", "*", "--max-time", "30", "-H",
                              "Cookie: burrow_inspect=" + cookie, client.url("/inspect/insp/events")});
  ASSERT_TRUE(stream.WaitForOutput("text/event-stream", 10s)) << stream.Stderr();
  // A visit made after the stream opened must arrive as a live event.
  ASSERT_EQ(Curl({visit("/live-event")}).status, 200);
  ASSERT_TRUE(stream.WaitForOutput("\"target\":\"/live-event\"", 10s)) << stream.Stdout();
  EXPECT_NE(stream.Stdout().find("event: exchange\ndata: {"), std::string::npos);

  // Sixteen streams per name; the seventeenth is turned away.
  std::vector<std::unique_ptr<ChildProcess>> more;
  // Fifteen more streams join the first, making sixteen.
  for (int i = 1; i < 16; ++i) {
    more.push_back(std::make_unique<ChildProcess>(
        kCurl, std::vector<std::string>{"-sS", "-N", "-i", "--noproxy", "*", "--max-time", "30", "-H",
                                        "Cookie: burrow_inspect=" + cookie, client.url("/inspect/insp/events")}));
  }
  for (auto& s : more) ASSERT_TRUE(s->WaitForOutput("text/event-stream", 10s)) << s->Stderr();
  // The 5-second limit bounds the wait in case the seventeenth stream were to stay open.
  const CurlResult over = client.get("/inspect/insp/events", cookie, 5s);
  EXPECT_EQ(over.status, 503) << over.head;

  // Logging out ends the session's streams.
  const CurlResult out = Curl({"-X", "POST", "-H", "Cookie: burrow_inspect=" + cookie, "-H",
                               "X-Inspect-Csrf: " + csrf, client.url("/inspect/insp/logout")});
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 tells the browser to drop the cookie.
  EXPECT_NE(HeaderValues(out.head, "set-cookie").at(0).find("Max-Age=0"), std::string::npos);
  // curl's own limit is 30 seconds, so an exit within 10 means the relay ended the stream.
  EXPECT_TRUE(stream.Wait(10s).has_value()) << "the stream outlived its session";
  EXPECT_EQ(client.get("/inspect/insp/session", cookie).status, 401);
}

// A relay of its own: a name that passes to another token takes its
// traffic and sessions with it, and failed logins are throttled.
TEST(InspectorOwner, ANewOwnerOfTheNameStartsWithNothing) {
  // This test uses a fresh relay so the handover does not disturb the suite's shared "insp"
  // tunnel.
  ScratchDir dir;
  const std::string tokens = dir.file("tokens");
  const std::string first = AddToken(tokens, "ada").token;
  const std::string second = AddToken(tokens, "bob").token;
  OriginDouble origin(originAnswer);
  auto relay = StartRelay(tokens);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  const InspectorClient client{relay->adminPort()};

  auto agent = StartAgent(relay->agentUrl(), first, "handover", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stderr();
  ASSERT_EQ(Curl({TunnelUrl(relay->port(), "handover", "/first-owner")}).status, 200);
  const std::string cookie = client.cookieOf(client.login("handover", first));
  ASSERT_FALSE(cookie.empty());
  const std::uint64_t id = client.idOf("handover", cookie, "/first-owner");
  ASSERT_NE(id, 0u);
  ChildProcess stream(kCurl, {"-sS", "-N", "--noproxy", "*", "--max-time", "30", "-H",
                              "Cookie: burrow_inspect=" + cookie, client.url("/inspect/handover/events")});
  ASSERT_TRUE(stream.WaitForOutput("/first-owner", 10s)) << stream.Stderr();

  // The first agent goes; its traffic stays readable until the name is taken.
  agent->Signal(SIGINT);
  // Wait returning a value means the agent exited after SIGINT.
  ASSERT_TRUE(agent->Wait(10s).has_value());
  // The old session can still read the exchange while the name has no agent.
  EXPECT_EQ(client.get("/inspect/handover/exchanges/" + std::to_string(id), cookie).status, 200);
  const CurlResult offline = client.replay("handover", id, cookie,
                                           {"Content-Type: application/json",
                                            "X-Inspect-Csrf: " + client.csrf("handover", cookie)},
                                           "{}");
  // With no agent connected, a replay has nowhere to go and gets 503.
  EXPECT_EQ(offline.status, 503) << offline.body;

  // The second token takes over the same name.
  auto next = StartAgent(relay->agentUrl(), second, "handover", origin.port());
  ASSERT_TRUE(next->WaitForOutput(kAgentLive, 20s)) << next->Stderr();
  // The old owner's stream is first sent a reset event and then closed.
  ASSERT_TRUE(stream.WaitForOutput("event: reset\ndata: {}\n\n", 10s)) << stream.Stdout();
  EXPECT_TRUE(stream.Wait(10s).has_value()) << "the old owner's stream stayed open";
  EXPECT_EQ(client.get("/inspect/handover/session", cookie).status, 401);
  // The first token can no longer log in to this name.
  EXPECT_EQ(client.login("handover", first).status, 401);

  const std::string fresh = client.cookieOf(client.login("handover", second));
  ASSERT_FALSE(fresh.empty());
  // The new owner sees neither the old exchange nor any summaries.
  EXPECT_EQ(client.get("/inspect/handover/exchanges/" + std::to_string(id), fresh).status, 404);
  EXPECT_TRUE(client.summaries("handover", fresh).empty());

  // Ten failures a minute from one address; then even the right token waits.
  int status = 0;
  // The loop stops at the first 429, after at most twelve tries.
  for (int i = 0; i < 12 && status != 429; ++i) status = client.login("handover", "blt_wrong").status;
  EXPECT_EQ(status, 429);
  // The throttle applies to the address rather than the token, so the right token is refused too.
  EXPECT_EQ(client.login("handover", second).status, 429);
}

TEST(InspectorOff, NoEntriesMeansNoInspector) {
  ScratchDir dir;
  const std::string tokens = dir.file("tokens");
  const std::string token = AddToken(tokens, "ada").token;
  OriginDouble origin(originAnswer);
  // Setting --inspect-entries to 0 turns the inspector off.
  auto relay = StartRelay(tokens, {"--inspect-entries", "0"});
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  // With the inspector off, the relay prints no Inspect line at startup.
  EXPECT_EQ(CountInOutput(relay->process(), "Inspect   :"), 0u);
  auto agent = StartAgent(relay->agentUrl(), token, "quiet", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stderr();
  // The tunnel itself still carries traffic.
  ASSERT_EQ(Curl({TunnelUrl(relay->port(), "quiet", "/not-kept")}).status, 200);

  const InspectorClient client{relay->adminPort()};
  // The page, the shared script and the session endpoint must all answer 404.
  for (const char* path : {"/inspect/quiet/", "/inspect/-/inspector.js", "/inspect/quiet/session"}) {
    EXPECT_EQ(Curl({client.url(path)}).status, 404) << path;
  }
  EXPECT_EQ(client.login("quiet", token).status, 404);
  // The byte metric must be present and equal to 0; a missing series would give -1.
  EXPECT_EQ(MetricValue(Curl({client.url("/metrics")}).body, "burrowlink_relay_inspect_bytes"), 0);
}

// A development relay lets the page in without a token, and stopping the
// relay ends the page's event stream rather than waiting for it.
TEST(InspectorDev, OpenPageAndShutdownEndsStreams) {
  OriginDouble origin(originAnswer);
  // A development relay runs without a token file; the agent uses the token the relay reports.
  RelayProcess relay({"--dev"});
  ASSERT_TRUE(relay.ready()) << relay.process().Stderr();
  // The startup banner must show the inspector address exactly once.
  EXPECT_EQ(CountInOutput(relay.process(), "  Inspect   : http://127.0.0.1:"), 1u);
  auto agent = StartAgent(relay.agentUrl(), relay.devToken(), "devpage", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stderr();
  ASSERT_EQ(Curl({TunnelUrl(relay.port(), "devpage", "/dev-visit")}).status, 200);

  const InspectorClient client{relay.adminPort()};
  // The page answers 200 without a login and sets the session cookie itself.
  const CurlResult page = Curl({client.url("/inspect/devpage/")});
  ASSERT_EQ(page.status, 200);
  const std::string cookie = client.cookieOf(page);
  ASSERT_EQ(cookie.size(), 64u);
  ChildProcess stream(kCurl, {"-sS", "-N", "--noproxy", "*", "--max-time", "60", "-H",
                              "Cookie: burrow_inspect=" + cookie, client.url("/inspect/devpage/events")});
  ASSERT_TRUE(stream.WaitForOutput("/dev-visit", 10s)) << stream.Stderr();

  // After SIGTERM, both the stream and the relay must end within ten seconds each.
  relay.process().Signal(SIGTERM);
  EXPECT_TRUE(stream.Wait(10s).has_value()) << "the stream held the relay open";
  EXPECT_TRUE(relay.process().Wait(10s).has_value()) << "the relay did not stop";
}

}  // namespace
}  // namespace burrow::test
