/*
 * Turns tunnel records into JSON text and reads received JSON back into records. Each writer
 * reserves an estimated size, then appends fixed key text and escaped values through the
 * json_writer helpers in a fixed member order. Each reader builds its record in a local and runs a
 * json::Reader over the bytes with a key table. The position of a matched key picks the member to
 * fill, and finish decides what the caller's record receives. The whole-message readers and the
 * payload readers share the same key tables and member functions, so both fill a payload alike.
 */
#include "tunnel/messages.hpp"

#include <utility>

#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::tunnel {
namespace {

using json::appendInt;
using json::appendString;
using json::appendTextMap;
using json::plainStringSize;

// Estimates a header map's JSON length for reserve: 2 for the braces, plus each name and value and
// 2 per entry for its colon and comma. An empty map gives 2, the size of {}. A short estimate only
// costs a regrowth of the string.
std::size_t mapSize(const HeaderMap& m) {
  std::size_t n = 2;
  for (const auto& [name, value] : m) n += plainStringSize(name) + plainStringSize(value) + 2;
  return n;
}

// Everything of an HTTP_RESPONSE up to and including `"body":`.
void appendHTTPResponseHead(std::string& out, const HTTPResponseMessage& m) {
  out += R"({"type":)";
  appendString(out, m.Type);
  out += R"(,"payload":{"requestId":)";
  appendString(out, m.Payload.RequestID);
  out += R"(,"status":)";
  appendInt(out, m.Payload.Status);
  out += R"(,"headers":)";
  appendTextMap(out, m.Payload.Headers);
  out += R"(,"body":)";
}

// Reserve estimate for appendHTTPResponseHead: 80 bytes are an allowance for the fixed key text
// and the status digits, and the rest covers the variable strings.
std::size_t headSize(const HTTPResponseMessage& m) {
  return 80 + plainStringSize(m.Type) + plainStringSize(m.Payload.RequestID) + mapSize(m.Payload.Headers);
}

// A read keeps its record only when the text was one well-formed JSON value;
// otherwise the caller gets an empty record. Either way the record reflects
// this read alone.
template <class Record>
bool finish(const json::Reader& r, Record& read, Record& out) {
  // Example: if one member has the wrong JSON type, the text is still well-formed, so out keeps
  // the other members and the call returns false. A truncated document empties out. read is moved
  // from, so it must be a local the caller discards.
  out = r.syntaxOk() ? std::move(read) : Record{};
  return r.ok();
}

// Order sets the index passed to readDocument callbacks: 0 is type, 1 is payload.
constexpr std::string_view kEnvelopeKeys[] = {"type", "payload"};

// Everything of an HTTP_REQUEST up to and including `"body":`.
void appendHTTPRequestHead(std::string& out, const HTTPRequestMessage& m) {
  const HTTPRequestPayload& p = m.Payload;
  // Counts out.size() as well, so the estimate still holds when the head is appended to a string
  // that already has text.
  out.reserve(out.size() + 80 + plainStringSize(m.Type) + plainStringSize(p.RequestID) +
              plainStringSize(p.Method) + plainStringSize(p.Path) + mapSize(p.Headers));
  out += R"({"type":)";
  appendString(out, m.Type);
  out += R"(,"payload":{"requestId":)";
  appendString(out, p.RequestID);
  out += R"(,"method":)";
  appendString(out, p.Method);
  out += R"(,"path":)";
  appendString(out, p.Path);
  out += R"(,"headers":)";
  appendTextMap(out, p.Headers);
  out += R"(,"body":)";
}

}  // namespace

std::string Serialize(const RegisterMessage& m) {
  const RegisterPayload& p = m.Payload;
  std::string out;
  out.reserve(80 + plainStringSize(m.Type) + plainStringSize(p.Subdomain) + plainStringSize(p.Version) +
              plainStringSize(p.Token) + plainStringSize(p.Domain));
  out += R"({"type":)";
  appendString(out, m.Type);
  out += R"(,"payload":{"subdomain":)";
  appendString(out, p.Subdomain);
  out += R"(,"version":)";
  appendString(out, p.Version);
  out += R"(,"token":)";
  appendString(out, p.Token);
  // Domain is written only when it is non-empty, so an empty Domain and an absent one give the
  // same JSON.
  if (!p.Domain.empty()) {
    out += R"(,"domain":)";
    appendString(out, p.Domain);
  }
  out += "}}";
  return out;
}

std::string Serialize(const HTTPResponseMessage& m) {
  std::string out;
  // 4 is the length of null when there is no body; 2 is for the closing braces.
  out.reserve(headSize(m) + (m.Payload.Body ? plainStringSize(*m.Payload.Body) : 4) + 2);
  appendHTTPResponseHead(out, m);
  if (m.Payload.Body) {
    appendString(out, *m.Payload.Body);
  } else {
    out += "null";
  }
  out += "}}";
  return out;
}

std::string SerializePong() { return R"({"type":"PONG"})"; }

std::string SerializePing() { return R"({"type":"PING"})"; }

std::string Serialize(const RegisterAckMessage& m) {
  const RegisterAckPayload& p = m.Payload;
  std::string out;
  out += R"({"type":)";
  appendString(out, m.Type);
  out += R"(,"payload":{"subdomain":)";
  appendString(out, p.Subdomain);
  out += R"(,"publicUrl":)";
  appendString(out, p.PublicURL);
  out += R"(,"expiresAt":)";
  appendString(out, p.ExpiresAt);
  out += R"(,"username":)";
  appendString(out, p.Username);
  out += R"(,"plan":)";
  appendString(out, p.Plan);
  out += "}}";
  return out;
}

std::string Serialize(const RegisterErrorMessage& m) {
  std::string out;
  // The type is a fixed literal because this record has no Type member.
  out += R"({"type":"REGISTER_ERROR","payload":{"reason":)";
  appendString(out, m.Payload.Reason);
  out += R"(,"code":)";
  appendString(out, m.Payload.Code);
  out += "}}";
  return out;
}

std::string Serialize(const HTTPRequestMessage& m) {
  std::string out;
  appendHTTPRequestHead(out, m);
  if (m.Payload.Body) {
    appendString(out, *m.Payload.Body);
  } else {
    out += "null";
  }
  out += "}}";
  return out;
}

SplitMessage SerializeHTTPRequestAroundBody(const HTTPRequestMessage& m) {
  SplitMessage split;
  appendHTTPRequestHead(split.head, m);
  // The head ends with the body string's opening quote, and the tail closes that string, the
  // payload and the envelope. The body goes between them unescaped, so it must hold no character
  // that JSON escapes.
  split.head += '"';
  split.tail = "\"}}";
  return split;
}

SplitMessage SerializeHTTPResponseAroundBody(const HTTPResponseMessage& m) {
  SplitMessage split;
  split.head.reserve(headSize(m) + 1);
  appendHTTPResponseHead(split.head, m);
  split.head += '"';
  split.tail = "\"}}";
  return split;
}

bool ReadIncoming(std::string_view data, IncomingMessage& out) {
  IncomingMessage m;
  json::Reader r(data);
  // readRaw keeps a view into data, so out.Payload is only usable while the bytes behind data stay
  // alive.
  r.readDocument(kEnvelopeKeys, [&](int field) {
    if (field == 0) {
      r.readText(m.Type);
    } else {
      r.readRaw(m.Payload);
    }
  });
  return finish(r, m, out);
}

namespace {

// The members of each payload, read by the whole-message readers and by
// the payload readers alike.
constexpr std::string_view kAckKeys[] = {"subdomain", "publicUrl", "expiresAt", "username", "plan"};
// f is the matched key's index in kAckKeys, so the pointer table must list the members in the same
// order as those keys.
void readAckMember(json::Reader& r, RegisterAckPayload& p, int f) {
  std::string* fields[] = {&p.Subdomain, &p.PublicURL, &p.ExpiresAt, &p.Username, &p.Plan};
  r.readText(*fields[f]);
}

constexpr std::string_view kErrorKeys[] = {"reason", "code"};
void readErrorMember(json::Reader& r, RegisterErrorPayload& p, int f) {
  r.readText(f == 0 ? p.Reason : p.Code);
}

constexpr std::string_view kRequestKeys[] = {"requestId", "method", "path", "headers", "body"};
void readRequestMember(json::Reader& r, HTTPRequestPayload& p, int f) {
  switch (f) {
    case 0: return r.readText(p.RequestID);
    case 1: return r.readText(p.Method);
    case 2: return r.readText(p.Path);
    case 3: return r.readTextMap(p.Headers);
    default: return r.readOptionalText(p.Body);
  }
}

// A payload on its own, as the envelope's view holds it. An absent payload
// (an empty view) reads as an empty record, as it does inside the whole
// message.
template <class Payload, class ReadMember>
bool readPayload(std::string_view text, json::Keys keys, ReadMember readMember, Payload& out) {
  // out is reset here as well, so no member from an earlier read survives.
  if (text.empty()) {
    out = Payload{};
    return true;
  }
  Payload p;
  json::Reader r(text);
  r.readDocument(keys, [&](int f) { readMember(r, p, f); });
  return finish(r, p, out);
}

}  // namespace

bool ReadRegisterAck(std::string_view data, RegisterAckMessage& out) {
  RegisterAckMessage m;
  json::Reader r(data);
  r.readDocument(kEnvelopeKeys, [&](int field) {
    // Returning the void readText call ends the lambda for the type member; any other index is the
    // payload.
    if (field == 0) return r.readText(m.Type);
    RegisterAckPayload& p = m.Payload;
    r.readRecord(p, kAckKeys, [&](int f) { readAckMember(r, p, f); });
  });
  return finish(r, m, out);
}

bool ReadRegisterError(std::string_view data, RegisterErrorMessage& out) {
  // No "type" field: the member is passed over like any unknown one.
  static constexpr std::string_view kTopKeys[] = {"payload"};
  RegisterErrorMessage m;
  json::Reader r(data);
  // The index is ignored because kTopKeys has one entry, so every call is for payload.
  r.readDocument(kTopKeys, [&](int) {
    RegisterErrorPayload& p = m.Payload;
    r.readRecord(p, kErrorKeys, [&](int f) { readErrorMember(r, p, f); });
  });
  return finish(r, m, out);
}

bool ReadHTTPRequest(std::string_view data, HTTPRequestMessage& out) {
  HTTPRequestMessage m;
  json::Reader r(data);
  r.readDocument(kEnvelopeKeys, [&](int field) {
    if (field == 0) return r.readText(m.Type);
    HTTPRequestPayload& p = m.Payload;
    r.readRecord(p, kRequestKeys, [&](int f) { readRequestMember(r, p, f); });
  });
  return finish(r, m, out);
}

bool ReadRegisterAckPayload(std::string_view payload, RegisterAckPayload& out) {
  return readPayload(payload, kAckKeys, readAckMember, out);
}

bool ReadRegisterErrorPayload(std::string_view payload, RegisterErrorPayload& out) {
  return readPayload(payload, kErrorKeys, readErrorMember, out);
}

bool ReadHTTPRequestPayload(std::string_view payload, HTTPRequestPayload& out) {
  return readPayload(payload, kRequestKeys, readRequestMember, out);
}

bool ReadRegister(std::string_view data, RegisterMessage& out) {
  static constexpr std::string_view kKeys[] = {"subdomain", "version", "token", "domain"};
  RegisterMessage m;
  json::Reader r(data);
  r.readDocument(kEnvelopeKeys, [&](int field) {
    if (field == 0) return r.readText(m.Type);
    RegisterPayload& p = m.Payload;
    r.readRecord(p, kKeys, [&](int f) {
      // f indexes both kKeys and this table, so the two must stay in the same order.
      std::string* fields[] = {&p.Subdomain, &p.Version, &p.Token, &p.Domain};
      r.readText(*fields[f]);
    });
  });
  return finish(r, m, out);
}

bool ReadHTTPResponse(std::string_view data, HTTPResponseMessage& out) {
  static constexpr std::string_view kKeys[] = {"requestId", "status", "headers", "body"};
  HTTPResponseMessage m;
  json::Reader r(data);
  r.readDocument(kEnvelopeKeys, [&](int field) {
    if (field == 0) return r.readText(m.Type);
    HTTPResponsePayload& p = m.Payload;
    r.readRecord(p, kKeys, [&](int f) {
      switch (f) {
        case 0: return r.readText(p.RequestID);
        case 1: return r.readInt(p.Status);
        case 2: return r.readTextMap(p.Headers);
        default: return r.readOptionalText(p.Body);
      }
    });
  });
  return finish(r, m, out);
}

// The explicit length 10 covers the two status bytes and the eight reason bytes, the same bytes
// ClosePayload(1000, "stopping") builds.
std::string StopClosePayload() {
  // 1000 as a big-endian 16-bit number, then the reason.
  return std::string("\x03\xE8stopping", 10);
}

}  // namespace burrow::tunnel
