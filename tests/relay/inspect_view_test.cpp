// The inspector's JSON, replay edits, paths and query values. The JSON is
// read back with Boost.JSON, built header-only in this one file.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "relay/inspect_view.hpp"

namespace burrow::relay {
namespace {

namespace bj = boost::json;

// Header names come in mixed case, so the secret and content-type lookups must ignore case. The
// response body holds a NUL and 0xff and is much smaller than its bodySize of 5000, so the
// response counts as cut.
InspectEntry sampleEntry() {
  InspectEntry e;
  e.id = 42;
  e.unixMillis = 1'700'000'000'123;
  e.durationMs = 12.5;
  e.client = "127.0.0.1";
  e.scheme = "https";
  e.host = "demo.localhost";
  e.method = "POST";
  e.target = "/form?q=1";
  e.request.fields = {{"Host", "demo.localhost"},
                      {"AUTHORIZATION", "Bearer s3cret"},
                      {"cookie", "sid=abc"},
                      {"Content-Type", "application/json"},
                      {"X-Plain", "visible"}};
  e.request.body = "{\"a\":1}";
  e.request.bodySize = e.request.body.size();
  e.status = 201;
  e.response.fields = {{"Set-Cookie", "sid=def"}, {"content-type", "text/html"}, {"Proxy-Authorization", "x"}};
  e.response.body = std::string("\x00\xff<b>", 5);
  e.response.bodySize = 5000;
  return e;
}

TEST(InspectView, SecretHeaders) {
  // Only the whole names Authorization, Cookie, Set-Cookie and Proxy-Authorization count as
  // secret, in any case. Look-alikes such as Cookie2, x-authorization, set-cookies and
  // Proxy-Authenticate do not.
  for (const char* name : {"Authorization", "authorization", "COOKIE", "Set-Cookie", "proxy-authorization"}) {
    EXPECT_TRUE(IsSecretHeader(name)) << name;
  }
  for (const char* name : {"", "Cookie2", "x-authorization", "Proxy-Authenticate", "WWW-Authenticate", "set-cookies"}) {
    EXPECT_FALSE(IsSecretHeader(name)) << name;
  }
}

TEST(InspectView, SummaryJson) {
  InspectEntry e = sampleEntry();
  // requestBytes and responseBytes come from bodySize, not from the stored body: 7 and 5000 here.
  // The summary has exactly ten keys.
  const bj::object o = bj::parse(InspectSummaryJson(e)).as_object();
  EXPECT_EQ(o.at("id").to_number<std::uint64_t>(), 42u);
  EXPECT_EQ(o.at("time").to_number<std::int64_t>(), 1'700'000'000'123);
  EXPECT_EQ(o.at("method").as_string(), "POST");
  EXPECT_EQ(o.at("target").as_string(), "/form?q=1");
  EXPECT_EQ(o.at("status").to_number<int>(), 201);
  EXPECT_DOUBLE_EQ(o.at("durationMs").to_number<double>(), 12.5);
  EXPECT_EQ(o.at("requestBytes").to_number<std::uint64_t>(), 7u);
  EXPECT_EQ(o.at("responseBytes").to_number<std::uint64_t>(), 5000u);
  EXPECT_EQ(o.at("client").as_string(), "127.0.0.1");
  // A replayOf left unset is still written, as null.
  EXPECT_TRUE(o.at("replayOf").is_null());
  EXPECT_EQ(o.size(), 10u);

  e.replayOf = 7;
  // A negative duration is written as 0.
  e.durationMs = -1;  // a clock that went back
  const bj::object replay = bj::parse(InspectSummaryJson(e)).as_object();
  EXPECT_EQ(replay.at("replayOf").to_number<std::uint64_t>(), 7u);
  EXPECT_EQ(replay.at("durationMs").to_number<double>(), 0);
}

struct Header {
  std::string name, value;
  bool hidden;
  bool operator==(const Header&) const = default;
};
// Reads each message's "headers" array of {name, value, hidden} objects into Header values, so
// that whole lists can be compared in order.
std::vector<Header> headersOf(const bj::value& message) {
  std::vector<Header> out;
  for (const bj::value& h : message.at("headers").as_array()) {
    out.push_back({std::string(h.at("name").as_string()), std::string(h.at("value").as_string()),
                   h.at("hidden").as_bool()});
  }
  return out;
}

TEST(InspectView, DetailHidesSecretsUnlessRevealed) {
  const InspectEntry e = sampleEntry();
  const bj::value hidden = bj::parse(InspectDetailJson(e, false));
  // A secret header keeps its name and position, but its value is emptied and hidden is true.
  // Every other header comes through unchanged.
  EXPECT_EQ(headersOf(hidden.at("request")), (std::vector<Header>{{"Host", "demo.localhost", false},
                                                                  {"AUTHORIZATION", "", true},
                                                                  {"cookie", "", true},
                                                                  {"Content-Type", "application/json", false},
                                                                  {"X-Plain", "visible", false}}));
  EXPECT_EQ(headersOf(hidden.at("response")), (std::vector<Header>{{"Set-Cookie", "", true},
                                                                   {"content-type", "text/html", false},
                                                                   {"Proxy-Authorization", "", true}}));
  const std::string text = InspectDetailJson(e, false);
  // The raw text is searched as well, so no secret appears anywhere in the JSON, not only where
  // header values go.
  for (const char* secret : {"s3cret", "sid=abc", "sid=def"}) EXPECT_EQ(text.find(secret), std::string::npos);

  // With reveal true, secret headers carry their real values and hidden is false.
  const bj::value shown = bj::parse(InspectDetailJson(e, true));
  const std::vector<Header> request = headersOf(shown.at("request"));
  ASSERT_EQ(request.size(), 5u);
  EXPECT_EQ(request[1], (Header{"AUTHORIZATION", "Bearer s3cret", false}));
  EXPECT_EQ(request[2], (Header{"cookie", "sid=abc", false}));
  EXPECT_EQ(headersOf(shown.at("response"))[0], (Header{"Set-Cookie", "sid=def", false}));
}

TEST(InspectView, DetailBodiesAndFlags) {
  InspectEntry e = sampleEntry();
  // fieldsCut on a message is reported as headersCut.
  e.response.fieldsCut = true;
  const bj::value v = bj::parse(InspectDetailJson(e, false));
  EXPECT_EQ(v.at("scheme").as_string(), "https");
  EXPECT_EQ(v.at("host").as_string(), "demo.localhost");
  EXPECT_EQ(v.at("id").to_number<std::uint64_t>(), 42u);

  const bj::value& request = v.at("request");
  // Bodies are written as base64, so binary bytes such as NUL and 0xff come back exact when
  // decoded.
  EXPECT_EQ(Base64Decode(std::string(request.at("body").as_string())).value(), "{\"a\":1}");
  EXPECT_EQ(request.at("bodySize").to_number<std::uint64_t>(), 7u);
  EXPECT_FALSE(request.at("bodyCut").as_bool());
  EXPECT_FALSE(request.at("headersCut").as_bool());
  // contentType comes from the Content-Type field in either case, and is empty when there is no
  // such field.
  EXPECT_EQ(request.at("contentType").as_string(), "application/json");

  const bj::value& response = v.at("response");
  EXPECT_EQ(Base64Decode(std::string(response.at("body").as_string())).value(), std::string("\x00\xff<b>", 5));
  EXPECT_EQ(response.at("bodySize").to_number<std::uint64_t>(), 5000u);
  EXPECT_TRUE(response.at("bodyCut").as_bool());
  EXPECT_TRUE(response.at("headersCut").as_bool());
  EXPECT_EQ(response.at("contentType").as_string(), "text/html");
  // Replayable here because the stored request body is whole: its bodySize of 7 equals its length.
  EXPECT_TRUE(v.at("replayable").as_bool());

  // A bodySize larger than the 7 bytes kept marks the request as cut, so it is no longer
  // replayable.
  e.request.bodySize = 100;  // the stored request body is cut
  e.request.fields.clear();
  const bj::value cut = bj::parse(InspectDetailJson(e, false));
  EXPECT_FALSE(cut.at("replayable").as_bool());
  EXPECT_EQ(cut.at("request").at("contentType").as_string(), "");
}

// Captured text must never reach the page as markup, whichever member holds it.
TEST(InspectView, CapturedMarkupIsEscaped) {
  InspectEntry e = sampleEntry();
  const std::string evil = "<script>alert(1)</script>&";
  e.target = "/" + evil;
  e.method = evil;
  e.client = evil;
  e.host = evil;
  e.request.fields.emplace_back(evil, evil);
  e.response.fields.emplace_back("Content-Type", evil);
  for (const std::string& text : {InspectSummaryJson(e), InspectDetailJson(e, true)}) {
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    EXPECT_NE(text.find("\\u003cscript\\u003e"), std::string::npos);
    const bj::value v = bj::parse(text);
    EXPECT_EQ(v.at("target").as_string(), "/" + evil);
    EXPECT_EQ(v.at("client").as_string(), evil);
  }
}

TEST(InspectView, ReadsGoodReplayEdits) {
  const struct {
    std::string json;
    std::optional<std::string> method, target;
    std::optional<std::vector<InspectField>> headers;
    std::optional<std::string> body;
  } cases[] = {
      {"{}", {}, {}, {}, {}},
      {"null", {}, {}, {}, {}},
      {R"({"method":null,"target":null,"headers":null,"body":null})", {}, {}, {}, {}},
      {R"({"method":"PUT"})", "PUT", {}, {}, {}},
      {R"({"method":"M-SEARCH"})", "M-SEARCH", {}, {}, {}},
      {R"({"target":"/a/b?c=d&e=%20"})", {}, "/a/b?c=d&e=%20", {}, {}},
      {R"({"target":"/\u00e9"})", {}, "/\xC3\xA9", {}, {}},
      {R"({"headers":[]})", {}, {}, std::vector<InspectField>{}, {}},
      {R"({"headers":[["X-A","1"],["x-a","two words\t"],["Empty",""]]})", {}, {},
       std::vector<InspectField>{{"X-A", "1"}, {"x-a", "two words\t"}, {"Empty", ""}}, {}},
      {R"({"body":""})", {}, {}, {}, ""},
      {R"({"body":"aGVsbG8="})", {}, {}, {}, "hello"},
      {R"({"body":"AAEC/w=="})", {}, {}, {}, std::string("\x00\x01\x02\xff", 4)},
      {R"({"Method":"GET","other":[1,{"x":2}],"body":"MTIzNDU2Nzg5MA=="})", "GET", {}, {}, "1234567890"},
      {"{\"method\":\"" + std::string(kReplayMaxMethod, 'M') + "\"}", std::string(kReplayMaxMethod, 'M'), {}, {}, {}},
      {"{\"target\":\"/" + std::string(kReplayMaxTarget - 1, 't') + "\"}", {}, "/" + std::string(kReplayMaxTarget - 1, 't'),
       {}, {}},
  };
  for (const auto& c : cases) {
    const Result<ReplayEdit> edit = ReadReplayEdit(c.json, 10);
    ASSERT_TRUE(edit.ok()) << c.json << ": " << edit.error().message;
    EXPECT_EQ(edit.value().method, c.method) << c.json;
    EXPECT_EQ(edit.value().target, c.target) << c.json;
    EXPECT_EQ(edit.value().headers, c.headers) << c.json;
    EXPECT_EQ(edit.value().body, c.body) << c.json;
  }
}

TEST(InspectView, RefusesBadReplayEdits) {
  std::string manyHeaders = R"({"headers":[)";
  // kReplayMaxHeaders + 1 pairs, one past the count limit.
  for (std::size_t i = 0; i <= kReplayMaxHeaders; ++i) manyHeaders += std::string(i ? "," : "") + R"(["a","b"])";
  manyHeaders += "]}";
  const std::string bigValue(kReplayMaxHeadBytes / 2, 'v');
  // Two values each half of kReplayMaxHeadBytes, plus the names, go past the header byte limit.
  const std::string bigHead = R"({"headers":[["a",")" + bigValue + R"("],["b",")" + bigValue + R"("]]})";
  // The message names the member that failed. The target must start with '/' and hold no blank or
  // control byte. Header names must be non-empty, with no blank or colon, and values must hold no
  // CR, LF or NUL. The body must be padded base64 that decodes to no more than the limit.
  const struct {
    std::string json;
    std::string error;  // the start of the message
  } cases[] = {
      {"", "the edit is not valid JSON"},
      {"{", "the edit is not valid JSON"},
      {R"({"method":"GET",})", "the edit is not valid JSON"},
      {"[]", "the edit is not a JSON object"},
      {"\"x\"", "the edit is not a JSON object"},
      {R"({"method":1})", "method:"},
      {R"({"method":""})", "method:"},
      {R"({"method":"GE T"})", "method:"},
      {R"({"method":"GET\r\n"})", "method:"},
      {"{\"method\":\"" + std::string(kReplayMaxMethod + 1, 'M') + "\"}", "method:"},
      {R"({"target":true})", "target:"},
      {R"({"target":""})", "target:"},
      {R"({"target":"a/b"})", "target:"},
      {R"({"target":"http://x/"})", "target:"},
      {R"({"target":"/a b"})", "target:"},
      {R"({"target":"/a\nb"})", "target:"},
      {R"({"target":"/a\u0000"})", "target:"},
      {R"({"target":"/a\u007f"})", "target:"},
      {"{\"target\":\"/" + std::string(kReplayMaxTarget, 't') + "\"}", "target:"},
      {R"({"headers":{"a":"b"}})", "headers:"},
      {R"({"headers":"a: b"})", "headers:"},
      {R"({"headers":[["a"]]})", "headers:"},
      {R"({"headers":[["a","b","c"]]})", "headers:"},
      {R"({"headers":["a","b"]})", "headers:"},
      {R"({"headers":[["a",1]]})", "headers:"},
      {R"({"headers":[["a b","1"]]})", "headers:"},
      {R"({"headers":[["","1"]]})", "headers:"},
      {R"({"headers":[["a:","1"]]})", "headers:"},
      {R"({"headers":[["a","1\r\nb: 2"]]})", "headers:"},
      {R"({"headers":[["a","1\n"]]})", "headers:"},
      {R"({"headers":[["a","\u0000"]]})", "headers:"},
      {manyHeaders, "headers:"},
      {bigHead, "headers:"},
      {R"({"body":5})", "body:"},
      {R"({"body":"not base64!"})", "body:"},
      {R"({"body":"aGVsbG8"})", "body:"},
      {R"({"body":"MTIzNDU2Nzg5MDE="})", "body:"},  // 11 bytes, one past the limit
  };
  for (const auto& c : cases) {
    const Result<ReplayEdit> edit = ReadReplayEdit(c.json, 10);
    // Only the first 80 characters are printed, so the long cases stay readable when a check
    // fails.
    ASSERT_FALSE(edit.ok()) << c.json.substr(0, 80);
    EXPECT_TRUE(edit.error().message.starts_with(c.error)) << c.json.substr(0, 80) << " -> " << edit.error().message;
  }
}

TEST(InspectView, ApplyReplayEdit) {
  const InspectEntry stored = sampleEntry();
  // An empty edit copies the request, scheme, host and client, and sets replayOf to the stored id,
  // 42. It clears the status and the response, so the replay starts with no result.
  const InspectEntry same = ApplyReplayEdit(stored, ReplayEdit{}).value();
  EXPECT_EQ(same.method, stored.method);
  EXPECT_EQ(same.target, stored.target);
  EXPECT_EQ(same.request.fields, stored.request.fields);
  EXPECT_EQ(same.request.body, stored.request.body);
  EXPECT_EQ(same.scheme, "https");
  EXPECT_EQ(same.host, "demo.localhost");
  EXPECT_EQ(same.client, "127.0.0.1");
  EXPECT_EQ(same.replayOf, 42u);
  EXPECT_EQ(same.status, 0);
  EXPECT_TRUE(same.response.fields.empty());
  EXPECT_TRUE(same.response.body.empty());

  ReplayEdit edit;
  edit.method = "PUT";
  edit.target = "/other";
  edit.headers = std::vector<InspectField>{{"X-New", "1"}};
  edit.body = "replaced";
  const InspectEntry changed = ApplyReplayEdit(stored, edit).value();
  EXPECT_EQ(changed.method, "PUT");
  EXPECT_EQ(changed.target, "/other");
  EXPECT_EQ(changed.request.fields, *edit.headers);
  EXPECT_EQ(changed.request.body, "replaced");
  // bodySize follows the new body: "replaced" is 8 bytes.
  EXPECT_EQ(changed.request.bodySize, 8u);
}

TEST(InspectView, ReplayOfACutBodyNeedsABody) {
  InspectEntry stored = sampleEntry();
  // A 1 MiB bodySize with only 7 bytes stored means the replay would send a truncated body. An
  // edit without a body is refused, even when it changes the method. Any body given, even an empty
  // one, is accepted, and the replay then holds a whole body.
  stored.request.bodySize = 1 << 20;  // only the start was kept
  ReplayEdit edit;
  edit.method = "PUT";
  EXPECT_FALSE(ApplyReplayEdit(stored, edit).ok());
  edit.body = "";
  const Result<InspectEntry> replay = ApplyReplayEdit(stored, edit);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay.value().request.body, "");
  EXPECT_EQ(replay.value().request.bodySize, 0u);
  EXPECT_FALSE(replay.value().request.bodyCut());
}

TEST(InspectView, RoutesInspectorPaths) {
  using Kind = InspectRoute::Kind;
  // Only paths under "/inspect/" belong to the inspector; other paths give none, and "/inspect"
  // alone is notFound. "/inspect/-/" takes a single asset name. A subdomain without a trailing
  // slash is slashless. Subdomains are lowercase letters, digits and inner hyphens, under 64
  // characters, not escaped, and never "admin" or "inspect". Exchange ids are plain decimal from 1
  // to 2^53, with no sign or leading zero. Every notFound has an empty subdomain and id 0.
  const struct {
    std::string path;
    Kind kind;
    std::string subdomain;
    std::string asset;
    std::uint64_t id;
  } cases[] = {
      {"/", Kind::none, "", "", 0},
      {"/inspector", Kind::none, "", "", 0},
      {"/inspectx/demo/", Kind::none, "", "", 0},
      {"/other/inspect/demo/", Kind::none, "", "", 0},
      {"/inspect", Kind::notFound, "", "", 0},
      {"/inspect/", Kind::notFound, "", "", 0},
      {"/inspect/-/inspector.js", Kind::asset, "", "inspector.js", 0},
      {"/inspect/-/login.css", Kind::asset, "", "login.css", 0},
      {"/inspect/-/", Kind::notFound, "", "", 0},
      {"/inspect/-/a/b", Kind::notFound, "", "", 0},
      {"/inspect/-", Kind::notFound, "", "", 0},
      {"/inspect/demo", Kind::slashless, "demo", "", 0},
      {"/inspect/demo/", Kind::page, "demo", "", 0},
      {"/inspect/my-app-2/", Kind::page, "my-app-2", "", 0},
      {"/inspect/demo/login", Kind::login, "demo", "", 0},
      {"/inspect/demo/logout", Kind::logout, "demo", "", 0},
      {"/inspect/demo/session", Kind::session, "demo", "", 0},
      {"/inspect/demo/events", Kind::events, "demo", "", 0},
      {"/inspect/demo/exchanges/1", Kind::detail, "demo", "", 1},
      {"/inspect/demo/exchanges/12345", Kind::detail, "demo", "", 12345},
      {"/inspect/demo/exchanges/9007199254740992", Kind::detail, "demo", "", 9007199254740992ull},
      {"/inspect/demo/exchanges/7/replay", Kind::replay, "demo", "", 7},
      {"/inspect/demo/exchanges/9007199254740993", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/99999999999999999999", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/0", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/007", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/-1", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/+1", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/1x", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/replay", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges//replay", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/7/replay/", Kind::notFound, "", "", 0},
      {"/inspect/demo/exchanges/7/", Kind::notFound, "", "", 0},
      {"/inspect/demo/login/", Kind::notFound, "", "", 0},
      {"/inspect/demo/Login", Kind::notFound, "", "", 0},
      {"/inspect/demo//", Kind::notFound, "", "", 0},
      {"/inspect/demo/nothing", Kind::notFound, "", "", 0},
      {"/inspect/Demo/", Kind::notFound, "", "", 0},
      {"/inspect/-demo/", Kind::notFound, "", "", 0},
      {"/inspect/de.mo/", Kind::notFound, "", "", 0},
      {"/inspect/%64emo/", Kind::notFound, "", "", 0},
      {"/inspect/" + std::string(64, 'a') + "/", Kind::notFound, "", "", 0},
      {"/inspect/admin/", Kind::notFound, "", "", 0},  // reserved: never a tunnel's
      {"/inspect/inspect", Kind::notFound, "", "", 0},
  };
  for (const auto& c : cases) {
    const InspectRoute r = RouteInspect(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.subdomain, c.subdomain) << c.path;
    EXPECT_EQ(r.asset, c.asset) << c.path;
    EXPECT_EQ(r.id, c.id) << c.path;
  }
}

TEST(InspectView, QueryAndFormValues) {
  // Names and values are percent-decoded, and names must match exactly and in case. '+' becomes a
  // blank only in form values. A bare name gives an empty value. The first good match wins, and a
  // pair with a bad escape is passed over. "token+" does not match, because its '+' survives or
  // becomes a blank.
  const struct {
    std::string text;
    std::optional<std::string> query, form;  // the value of "token"
  } cases[] = {
      {"token=abc", "abc", "abc"},
      {"a=1&token=abc&b=2", "abc", "abc"},
      {"token=", "", ""},
      {"token", "", ""},
      {"token=a%20b+c", "a b+c", "a b c"},
      {"token=%2B%26%3D", "+&=", "+&="},
      {"to%6Ben=x", "x", "x"},
      {"token+=x", std::nullopt, std::nullopt},
      {"token=1&token=2", "1", "1"},
      {"token=%zz&token=ok", "ok", "ok"},  // a malformed pair is passed over
      {"token=%4", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"tokens=1&xtoken=2&Token=3", std::nullopt, std::nullopt},
      {"&&token=a=b", "a=b", "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.text, "token"), c.query) << c.text;
    EXPECT_EQ(FormValue(c.text, "token"), c.form) << c.text;
  }
  EXPECT_EQ(QueryValue("reveal=1", "reveal"), "1");
}

}  // namespace
}  // namespace burrow::relay
