#include "tunnel/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"

namespace burrow::tunnel {
namespace {

// The UTF-8 bytes of U+FFFD, which the readers put wherever they meet an invalid byte or a lone
// surrogate escape.
const std::string kFFFD = "\xEF\xBF\xBD";

// Fixes the id to "r1" and the status to 404, so the cases below differ only in headers and body.
HTTPResponseMessage response(HeaderMap headers, std::optional<std::string> body) {
  return {std::string(kHTTPResponse), {"r1", 404, std::move(headers), std::move(body)}};
}

// ---- Writing ----

TEST(Messages, WritesHTTPResponse) {
  const std::pair<HTTPResponseMessage, std::string> cases[] = {
      {response({{"content-type", "text/plain"}}, std::nullopt),
       R"({"type":"HTTP_RESPONSE","payload":{"requestId":"r1","status":404,"headers":{"content-type":"text/plain"},"body":null}})"},
      {response({}, Base64Encode("hi!!")),
       R"({"type":"HTTP_RESPONSE","payload":{"requestId":"r1","status":404,"headers":{},"body":"aGkhIQ=="}})"},
      {response({{"vary", "Accept"}, {"content-type", "<a>&"}, {"date", "today"}}, std::nullopt),
       R"({"type":"HTTP_RESPONSE","payload":{"requestId":"r1","status":404,"headers":{"content-type":"\u003ca\u003e\u0026","date":"today","vary":"Accept"},"body":null}})"},
      {{"HTTP_RESPONSE", {"\xFF", -1, {{"x", "\xE2\x80\xA8"}}, ""}},
       R"({"type":"HTTP_RESPONSE","payload":{"requestId":"\ufffd","status":-1,"headers":{"x":"\u2028"},"body":""}})"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(Serialize(message), text);
}

// The split is made once with no body and reused for three bodies, which shows the head does not
// depend on Body. The header holding quotes and `<>` checks that the head escapes just as
// `Serialize` does.
TEST(Messages, SplitsHTTPResponseAroundBody) {
  auto m = response({{"content-type", "application/octet-stream"}, {"x-note", "\"<>\""}}, std::nullopt);
  const SplitMessage split = SerializeHTTPResponseAroundBody(m);
  EXPECT_EQ(split.tail, "\"}}");
  ASSERT_GE(split.head.size(), 8u);
  EXPECT_EQ(split.head.substr(split.head.size() - 8), "\"body\":\"");

  for (const std::string body : {"", "QQ==", "AAAA+/+/"}) {
    m.Payload.Body = body;
    EXPECT_EQ(split.head + body + split.tail, Serialize(m)) << body;
  }
}

TEST(Messages, WritesRegister) {
  RegisterMessage m{std::string(kRegister), {"demo", "1.0.0", "tok&en", ""}};
  EXPECT_EQ(Serialize(m), R"({"type":"REGISTER","payload":{"subdomain":"demo","version":"1.0.0","token":"tok\u0026en"}})");
  m.Payload.Domain = "example.test";
  EXPECT_EQ(Serialize(m),
            R"({"type":"REGISTER","payload":{"subdomain":"demo","version":"1.0.0","token":"tok\u0026en","domain":"example.test"}})");
  // A default payload still writes subdomain, version and token, as empty strings, and still no
  // domain.
  m.Payload = {};
  EXPECT_EQ(Serialize(m), R"({"type":"REGISTER","payload":{"subdomain":"","version":"","token":""}})");
}

TEST(Messages, WritesPongAndClosePayload) {
  EXPECT_EQ(SerializePong(), "{\"type\":\"PONG\"}");
  // PONG carries no payload member, so the text is fixed at 15 bytes.
  EXPECT_EQ(SerializePong().size(), 15u);
  // The expected payload is given with an explicit length of 10 and compared byte for byte.
  EXPECT_EQ(StopClosePayload(), std::string("\x03\xE8\x73\x74\x6F\x70\x70\x69\x6E\x67", 10));
}

// ---- Reading the envelope ----

struct EnvelopeCase {
  // The input document, the expected return value, and the expected Type and Payload. Payload is
  // the raw JSON text of the member, or empty when there is none.
  std::string text;
  bool ok;
  std::string type;
  std::string payload;
};

// "TYPE" and "Type" match "type", the last duplicate wins, and a null type or a document that is
// just null gives an empty Type. The payload keeps its inner spacing but not the spaces around it.
// A wrong-typed later "type" fails the read without undoing an earlier text value, as in the
// PING/true case.
TEST(Messages, ReadsEnvelope) {
  const EnvelopeCase cases[] = {
      {R"({"type":"PING"})", true, "PING", ""},
      {R"({"type":"PING","payload":{"at":1}})", true, "PING", R"({"at":1})"},
      {" \r\n{ \"type\" : \"PING\" }\n", true, "PING", ""},
      {R"({"TYPE":"PING"})", true, "PING", ""},
      {R"({"type":"ping"})", true, "ping", ""},  // unrecognised later, not here
      {R"({"type":"A","Type":"B"})", true, "B", ""},
      {R"({"Type":"B","type":"A"})", true, "A", ""},
      {R"({"type":"A","type":null})", true, "", ""},
      {R"({"type":null})", true, "", ""},
      {R"({})", true, "", ""},
      {"null", true, "", ""},
      {R"({"type":"X","payload":"text"})", true, "X", R"("text")"},
      {R"({"type":"X","payload":null})", true, "X", "null"},
      {R"({"type":"X","payload": [1, {"a" : 2}] })", true, "X", R"([1, {"a" : 2}])"},
      {R"({"payload":1,"payload":{"b":true}})", true, "", R"({"b":true})"},
      {R"({"type":"X","extra":[{"deep":[null]}]})", true, "X", ""},
      // A "type" that is not text fails; the payload is still there.
      {R"({"type":5,"payload":{}})", false, "", "{}"},
      {R"({"type":["PING"]})", false, "", ""},
      {R"({"type":"PING","type":true})", false, "PING", ""},
      // Not exactly one JSON object or null: nothing is filled.
      {"not json", false, "", ""},
      {R"({"type":"PING"}{"type":"PING"})", false, "", ""},
      {R"({"type":"PING"} {"type":"PING"})", false, "", ""},
      {R"({"type":"PING")", false, "", ""},
      {R"({"type":"PING","payload":{"a":1})", false, "", ""},
      {R"([{"type":"PING"}])", false, "", ""},
      {R"("PING")", false, "", ""},
      {"42", false, "", ""},
      {"true", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The fields start as "stale", so the expectations prove that `ReadIncoming` clears them on
    // success and on failure alike.
    IncomingMessage m{"stale", "stale"};
    EXPECT_EQ(ReadIncoming(c.text, m), c.ok) << c.text;
    EXPECT_EQ(m.Type, c.type) << c.text;
    EXPECT_EQ(m.Payload, c.payload) << c.text;
  }
}

// ---- Reading records ----

TEST(Messages, ReadsHTTPRequest) {
  const std::string text = R"({"type":"HTTP_REQUEST","payload":{"requestId":"\u0041b","method":"POST",)"
                           R"("path":"/a?b=1#c","headers":{"Content-Type":"text/plain","X-Empty":null,)"
                           R"("X-Dup":"1","X-Dup":"2"},"body":"aGk=","extra":{"ignored":[1,2]}}})";
  HTTPRequestMessage m;
  ASSERT_TRUE(ReadHTTPRequest(text, m));
  EXPECT_EQ(m.Type, "HTTP_REQUEST");
  EXPECT_EQ(m.Payload.RequestID, "Ab");
  EXPECT_EQ(m.Payload.Method, "POST");
  EXPECT_EQ(m.Payload.Path, "/a?b=1#c");
  EXPECT_EQ(m.Payload.Headers, (HeaderMap{{"Content-Type", "text/plain"}, {"X-Dup", "2"}, {"X-Empty", ""}}));
  EXPECT_EQ(m.Payload.Body, "aGk=");

  // The id goes back as it was decoded.
  HTTPResponseMessage answer{"HTTP_RESPONSE", {m.Payload.RequestID, 200, {}, std::nullopt}};
  // The decoded id "Ab" is written back literally, not as the escape it arrived in.
  EXPECT_EQ(Serialize(answer), R"({"type":"HTTP_RESPONSE","payload":{"requestId":"Ab","status":200,"headers":{},"body":null}})");
}

struct RequestCase {
  // Spliced into a fixed HTTP_REQUEST envelope by the loop below.
  std::string payload;  // the text of the "payload" member
  bool ok;
  std::string requestId;
  HeaderMap headers;
  std::optional<std::string> body;
};

TEST(Messages, ReadsHTTPRequestFieldByField) {
  // `{"requestId":"r","body":"QQ==","body":null}` shows a later null body clears an earlier
  // string. Null headers mean an empty map. A header value that is not text is dropped while its
  // siblings are kept, and the read then returns false. A wrong-typed later "requestId" keeps the
  // earlier "r". A payload that is not an object or null fails with every field empty.
  const RequestCase cases[] = {
      {R"({"requestId":"r","body":""})", true, "r", {}, ""},
      {R"({"requestId":"r","body":null})", true, "r", {}, std::nullopt},
      {R"({"requestId":"r"})", true, "r", {}, std::nullopt},
      {R"({"requestId":"r","body":"QQ==","body":null})", true, "r", {}, std::nullopt},
      {R"({"requestId":"r","headers":null})", true, "r", {}, std::nullopt},
      {R"({"REQUESTID":"r","Headers":{"a":"1"},"BODY":"QQ=="})", true, "r", {{"a", "1"}}, "QQ=="},
      {R"({"headers":{"a":"1"},"headers":{"b":"2"}})", true, "", {{"b", "2"}}, std::nullopt},
      {"null", true, "", {}, std::nullopt},
      // A member of the wrong type is skipped; the others are still read.
      {R"({"requestId":"r","headers":{"a":"1","n":5,"b":"2"}})", false, "r", {{"a", "1"}, {"b", "2"}}, std::nullopt},
      {R"({"requestId":"r","headers":{"o":{}}})", false, "r", {}, std::nullopt},
      {R"({"requestId":"r","headers":["a"],"body":"QQ=="})", false, "r", {}, "QQ=="},
      {R"({"requestId":"r","headers":"a: 1"})", false, "r", {}, std::nullopt},
      {R"({"requestId":7,"headers":{"a":"1"}})", false, "", {{"a", "1"}}, std::nullopt},
      {R"({"requestId":"r","requestId":7})", false, "r", {}, std::nullopt},
      {R"({"requestId":"r","body":false})", false, "r", {}, std::nullopt},
      {R"({"requestId":"r","body":["QQ=="]})", false, "r", {}, std::nullopt},
      {R"("payload as text")", false, "", {}, std::nullopt},
      {R"([{"requestId":"r"}])", false, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"type":"HTTP_REQUEST","payload":)" + c.payload + "}";
    HTTPRequestMessage m;
    EXPECT_EQ(ReadHTTPRequest(text, m), c.ok) << c.payload;
    // The envelope is well formed in every case, so Type is filled even when reading the payload
    // fails.
    EXPECT_EQ(m.Type, "HTTP_REQUEST") << c.payload;
    EXPECT_EQ(m.Payload.RequestID, c.requestId) << c.payload;
    EXPECT_EQ(m.Payload.Headers, c.headers) << c.payload;
    EXPECT_EQ(m.Payload.Body, c.body) << c.payload;
  }
}

// Only the final brace is missing. Even so, Type, which was readable, and Method, seeded "stale",
// both end up empty, so nothing partial survives a syntax error.
TEST(Messages, FailedSyntaxFillsNothing) {
  // Well-formed up to the last byte, which is missing.
  const std::string text = R"({"type":"HTTP_REQUEST","payload":{"requestId":"r1","method":"GET"})";
  HTTPRequestMessage m;
  m.Payload.Method = "stale";
  EXPECT_FALSE(ReadHTTPRequest(text, m));
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Payload.RequestID, "");
  EXPECT_EQ(m.Payload.Method, "");
}

TEST(Messages, ReadsRegisterAck) {
  // "PublicURL" and "EXPIRESAT" match without regard to case, the surrogate pair escape decodes to
  // a single four-byte UTF-8 sequence, and "other" is ignored.
  const std::string text = R"({"type":"REGISTER_ACK","payload":{"subdomain":"demo","PublicURL":"https://demo.example.test",)"
                           R"("EXPIRESAT":"2030-01-01T00:00:00Z","username":"ana","plan":"free \ud83d\ude80","other":1}})";
  RegisterAckMessage m;
  ASSERT_TRUE(ReadRegisterAck(text, m));
  EXPECT_EQ(m.Type, "REGISTER_ACK");
  EXPECT_EQ(m.Payload.Subdomain, "demo");
  EXPECT_EQ(m.Payload.PublicURL, "https://demo.example.test");
  EXPECT_EQ(m.Payload.ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(m.Payload.Username, "ana");
  EXPECT_EQ(m.Payload.Plan, "free \xF0\x9F\x9A\x80");

  // `m` still holds the record from the read above, yet both fields end up empty. The numeric
  // expiresAt is skipped and fails the read, so each read must start from an empty record rather
  // than keep the old value.
  EXPECT_FALSE(ReadRegisterAck(R"({"type":"REGISTER_ACK","payload":{"publicUrl":null,"expiresAt":1700000000}})", m));
  EXPECT_EQ(m.Payload.PublicURL, "");
  EXPECT_EQ(m.Payload.ExpiresAt, "");
}

TEST(Messages, ReadsRegisterErrorInPart) {
  struct Case {
    std::string text;
    bool ok;
    std::string reason;
    std::string code;
  };
  // A numeric or object "code" fails the read but "reason" is still filled, even when "Reason"
  // comes after the bad member. "type" holding 42 does not matter to this reader, and a text
  // payload fails it.
  const Case cases[] = {
      {R"({"type":"REGISTER_ERROR","payload":{"reason":"Token expired","code":"TOKEN_EXPIRED"}})", true, "Token expired", "TOKEN_EXPIRED"},
      {R"({"type":"REGISTER_ERROR","payload":{"reason":"Busy","code":503}})", false, "Busy", ""},
      {R"({"type":"REGISTER_ERROR","payload":{"code":{"n":1},"Reason":"Taken"}})", false, "Taken", ""},
      // The "type" member is not a field of this record, whatever it holds.
      {R"({"type":42,"payload":{"reason":"r","code":"c"}})", true, "r", "c"},
      {R"({"type":"REGISTER_ERROR","payload":"bad"})", false, "", ""},
  };
  for (const auto& c : cases) {
    RegisterErrorMessage m;
    EXPECT_EQ(ReadRegisterError(c.text, m), c.ok) << c.text;
    EXPECT_EQ(m.Payload.Reason, c.reason) << c.text;
    EXPECT_EQ(m.Payload.Code, c.code) << c.text;
  }
}

// Reading the envelope and then its payload view gives what reading the
// whole message gives: the same record and the same verdict.
TEST(Messages, PayloadReadersAgreeWithWholeMessageReaders) {
  // Valid, wrong-typed, space-padded, null, text and array payloads. Each is wrapped in all three
  // envelopes below.
  const std::string payloads[] = {
      R"({"requestId":"r","method":"POST","path":"/a?b=1&c","headers":{"x":"1"},"body":"aGk="})",
      R"({"REQUESTID":"r","body":null,"headers":null,"extra":[1,{"y":2}]})",
      R"({"requestId":7,"method":"GET","headers":{"x":1}})",
      R"({"reason":"Busy","code":503,"subdomain":"d","publicUrl":"https://d.test","plan":"pro"})",
      R"(  {"expiresAt":"2030","username":{"n":1},"reason":"r","code":"c"}  )",
      R"(null)",
      R"("bad")",
      R"([1,2])",
  };
  auto withPayload = [](const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    {
      const std::string text = withPayload("HTTP_REQUEST", payload);
      IncomingMessage envelope;
      // The envelope itself is always well formed with a text type, so it reads even when the
      // payload will not.
      ASSERT_TRUE(ReadIncoming(text, envelope));
      HTTPRequestMessage whole;
      HTTPRequestPayload part;
      // The two readers must return the same verdict and fill the same fields, on failure as much
      // as on success.
      EXPECT_EQ(ReadHTTPRequestPayload(envelope.Payload, part), ReadHTTPRequest(text, whole));
      EXPECT_EQ(part.RequestID, whole.Payload.RequestID);
      EXPECT_EQ(part.Method, whole.Payload.Method);
      EXPECT_EQ(part.Path, whole.Payload.Path);
      EXPECT_EQ(part.Headers, whole.Payload.Headers);
      EXPECT_EQ(part.Body, whole.Payload.Body);
    }
    {
      const std::string text = withPayload("REGISTER_ACK", payload);
      IncomingMessage envelope;
      ASSERT_TRUE(ReadIncoming(text, envelope));
      RegisterAckMessage whole;
      RegisterAckPayload part;
      EXPECT_EQ(ReadRegisterAckPayload(envelope.Payload, part), ReadRegisterAck(text, whole));
      EXPECT_EQ(part.Subdomain, whole.Payload.Subdomain);
      EXPECT_EQ(part.PublicURL, whole.Payload.PublicURL);
      EXPECT_EQ(part.ExpiresAt, whole.Payload.ExpiresAt);
      EXPECT_EQ(part.Username, whole.Payload.Username);
      EXPECT_EQ(part.Plan, whole.Payload.Plan);
    }
    {
      const std::string text = withPayload("REGISTER_ERROR", payload);
      IncomingMessage envelope;
      ASSERT_TRUE(ReadIncoming(text, envelope));
      RegisterErrorMessage whole;
      RegisterErrorPayload part;
      EXPECT_EQ(ReadRegisterErrorPayload(envelope.Payload, part), ReadRegisterError(text, whole));
      EXPECT_EQ(part.Reason, whole.Payload.Reason);
      EXPECT_EQ(part.Code, whole.Payload.Code);
    }
  }
  // Without a payload: an empty record, read without failure.
  HTTPRequestPayload none;
  none.Path = "left over";
  // An empty payload view counts as an absent payload: it reads as true and resets the record,
  // clearing the Path set above.
  EXPECT_TRUE(ReadHTTPRequestPayload({}, none));
  EXPECT_EQ(none.Path, "");
}

// Invalid UTF-8 and lone surrogates become U+FFFD when read, and bytes that
// are not UTF-8 leave as \ufffd, so what goes back to the relay is valid.
TEST(Messages, ReplacesInvalidTextBothWays) {
  const std::string text = "{\"type\":\"HTTP_REQUEST\",\"payload\":{\"requestId\":\"a\xFF" "b\\udc00c\",\"method\":\"\xC3\",\"path\":\"/\"}}";
  HTTPRequestMessage m;
  ASSERT_TRUE(ReadHTTPRequest(text, m));
  EXPECT_EQ(m.Payload.RequestID, "a" + kFFFD + "b" + kFFFD + "c");
  EXPECT_EQ(m.Payload.Method, kFFFD);

  HTTPResponseMessage answer{"HTTP_RESPONSE", {"x\xFF\xFE", 200, {{"n\x80", "v\xED\xA0\x80"}}, std::nullopt}};
  EXPECT_EQ(Serialize(answer),
            R"({"type":"HTTP_RESPONSE","payload":{"requestId":"x\ufffd\ufffd","status":200,)"
            R"("headers":{"n\ufffd":"v\ufffd\ufffd\ufffd"},"body":null}})");
}

TEST(Messages, ReadsLargeBody) {
  // 3 MiB plus one byte gives 1048576 whole base64 groups and one partial group, so the body is
  // 4194308 characters long and ends with "==". The formula keeps the bytes from being all alike.
  std::string raw(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string body = Base64Encode(raw);
  const std::string text = R"({"type":"HTTP_REQUEST","payload":{"requestId":"big","body":")" + body + R"("}})";

  IncomingMessage envelope;
  ASSERT_TRUE(ReadIncoming(text, envelope));
  // The payload is written with no spaces, so its raw text must come back byte for byte, even at
  // this size.
  EXPECT_EQ(envelope.Payload, R"({"requestId":"big","body":")" + body + "\"}");

  HTTPRequestMessage m;
  ASSERT_TRUE(ReadHTTPRequest(text, m));
  ASSERT_TRUE(m.Payload.Body.has_value());
  EXPECT_EQ(*m.Payload.Body, body);
  auto decoded = Base64Decode(*m.Payload.Body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, raw);

  HTTPResponseMessage answer{"HTTP_RESPONSE", {"big", 200, {}, body}};
  // Splitting around a body of several megabytes must still give the same bytes as `Serialize`.
  const SplitMessage split = SerializeHTTPResponseAroundBody(answer);
  EXPECT_EQ(Serialize(answer), split.head + body + split.tail);
}

// ---- The relay's side ----

TEST(Messages, RelayMessagesRoundTripThroughTheAgentsReaders) {
  // ExpiresAt is left empty. The URL and the username must survive the trip through the agent's
  // reader.
  RegisterAckMessage ack{std::string(kRegisterAck), {"demo", "http://demo.localhost:8080", "", "ada", "dev"}};
  RegisterAckMessage ackBack;
  EXPECT_TRUE(ReadRegisterAck(Serialize(ack), ackBack));
  EXPECT_EQ(ackBack.Payload.PublicURL, "http://demo.localhost:8080");
  EXPECT_EQ(ackBack.Payload.Username, "ada");

  // Built from a payload alone; the expected text still carries the type "REGISTER_ERROR", and the
  // embedded quotes are escaped as `\"`.
  RegisterErrorMessage err{{"subdomain \"x\" is taken", "SUBDOMAIN_TAKEN"}};
  EXPECT_EQ(Serialize(err),
            R"({"type":"REGISTER_ERROR","payload":{"reason":"subdomain \"x\" is taken","code":"SUBDOMAIN_TAKEN"}})");

  // The path holds `<` and `>`, which are escaped when written and must read back unchanged. The
  // body is the base64 of the two bytes 0x00 and 0xFF.
  HTTPRequestMessage req{std::string(kHTTPRequest),
                         {"7", "POST", "/a?b=<c>", {{"x-two", "1, 2"}}, Base64Encode(std::string_view("\x00\xFF", 2))}};
  HTTPRequestMessage reqBack;
  ASSERT_TRUE(ReadHTTPRequest(Serialize(req), reqBack));
  EXPECT_EQ(reqBack.Payload.Path, "/a?b=<c>");
  EXPECT_EQ(reqBack.Payload.Headers, req.Payload.Headers);
  EXPECT_EQ(reqBack.Payload.Body, req.Payload.Body);

  // The same contract as the response split: head, then the body as written, then tail, gives the
  // full message.
  const SplitMessage split = SerializeHTTPRequestAroundBody(req);
  EXPECT_EQ(split.head + *req.Payload.Body + split.tail, Serialize(req));
  EXPECT_EQ(SerializePing(), R"({"type":"PING"})");
}

TEST(Messages, ReadsWhatTheAgentSends) {
  RegisterMessage reg;
  // A non-empty Domain is written, so `ReadRegister` must find it again.
  ASSERT_TRUE(ReadRegister(Serialize(RegisterMessage{"REGISTER", {"myapp", "1.0.0", "tok", "a.example"}}), reg));
  EXPECT_EQ(reg.Payload.Subdomain, "myapp");
  EXPECT_EQ(reg.Payload.Token, "tok");
  EXPECT_EQ(reg.Payload.Domain, "a.example");

  HTTPResponseMessage resp;
  // Status 404 comes from the `response` helper.
  ASSERT_TRUE(ReadHTTPResponse(Serialize(response({{"a", "b"}}, "aGk=")), resp));
  EXPECT_EQ(resp.Payload.Status, 404);
  EXPECT_EQ(resp.Payload.Body, "aGk=");

  // A status that is not a whole number fails the read; the other members
  // are still there for the caller to answer with.
  for (std::string_view status : {"\"200\"", "200.5", "2e2", "99999999999999999999", "true"}) {
    // A quoted number, a fraction, an exponent (even "2e2", which equals 200), a value beyond the
    // 64-bit range and a boolean all fail, while "requestId" before them is still filled.
    std::string text = R"({"type":"HTTP_RESPONSE","payload":{"requestId":"r9","status":)" +
                       std::string(status) + "}}";
    HTTPResponseMessage bad;
    EXPECT_FALSE(ReadHTTPResponse(text, bad)) << status;
    EXPECT_EQ(bad.Payload.RequestID, "r9") << status;
  }
}

}  // namespace
}  // namespace burrow::tunnel
