// Tunnel messages as both sides read them: the agent reads the envelope and
// then the payload its type names; the relay reads the agent's messages
// whole. Properties:
//  - a record that reads without failure, written back by the writer, reads
//    back equal, and the writer's text is valid JSON (Boost.JSON, strict);
//  - a read gives the same record whatever the record held before;
//  - when a whole message reads, its envelope and payload read alike apart;
//  - a message split around its Base64 body joins to the whole message.
#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "tunnel/messages.hpp"

namespace {

namespace bj = boost::json;
using namespace burrow::tunnel;

auto Fields(const RegisterPayload& p) { return std::tie(p.Subdomain, p.Version, p.Token, p.Domain); }
auto Fields(const RegisterAckPayload& p) {
  return std::tie(p.Subdomain, p.PublicURL, p.ExpiresAt, p.Username, p.Plan);
}
auto Fields(const RegisterErrorPayload& p) { return std::tie(p.Reason, p.Code); }
auto Fields(const HTTPRequestPayload& p) { return std::tie(p.RequestID, p.Method, p.Path, p.Headers, p.Body); }
auto Fields(const HTTPResponsePayload& p) { return std::tie(p.RequestID, p.Status, p.Headers, p.Body); }
auto Fields(const RegisterMessage& m) { return std::tuple_cat(std::tie(m.Type), Fields(m.Payload)); }
auto Fields(const RegisterAckMessage& m) { return std::tuple_cat(std::tie(m.Type), Fields(m.Payload)); }
auto Fields(const RegisterErrorMessage& m) { return Fields(m.Payload); }
auto Fields(const HTTPRequestMessage& m) { return std::tuple_cat(std::tie(m.Type), Fields(m.Payload)); }
auto Fields(const HTTPResponseMessage& m) { return std::tuple_cat(std::tie(m.Type), Fields(m.Payload)); }

template <class T>
bool Same(const T& a, const T& b) {
  return Fields(a) == Fields(b);
}

bool ValidJson(std::string_view text) {
  boost::system::error_code ec;
  bj::parse(text, ec);
  return !ec;
}

// A record holding something in every field, to read over.
void Fill(std::string& s) { s = "stale"; }
void Fill(std::int64_t& n) { n = 7; }
void Fill(HeaderMap& h) { h = {{"stale", "x"}}; }
void Fill(std::optional<std::string>& b) { b = "c3RhbGU="; }
template <class T>
T Stale() {
  T t;
  // Fields() gives const views; t itself is not const.
  std::apply([](const auto&... field) { (Fill(const_cast<std::remove_cvref_t<decltype(field)>&>(field)), ...); },
             Fields(t));
  return t;
}

// Reads data; when the read succeeds, checks the round trip through the
// writer. Returns the record and whether it read.
template <class Record, class Read>
std::pair<Record, bool> CheckMessage(std::string_view data, Read read) {
  Record fresh;
  const bool ok = read(data, fresh);
  Record over = Stale<Record>();
  FUZZ_CHECK(read(data, over) == ok);
  FUZZ_CHECK(Same(over, fresh));
  if (ok) {
    const std::string written = Serialize(fresh);
    FUZZ_CHECK(ValidJson(written));
    Record again;
    FUZZ_CHECK(read(written, again));
    FUZZ_CHECK(Same(again, fresh));
  }
  return {std::move(fresh), ok};
}

// The agent's path: a payload read from the envelope's view, and the same
// payload inside a whole message of that type.
template <class Message, class Payload, class ReadPayload, class ReadWhole>
void CheckPayload(std::string_view payload, std::string_view type, ReadPayload readPayload,
                  ReadWhole readWhole) {
  Payload fresh;
  const bool ok = readPayload(payload, fresh);
  Payload over = Stale<Payload>();
  FUZZ_CHECK(readPayload(payload, over) == ok);
  FUZZ_CHECK(Same(over, fresh));
  if (!ok) return;
  Message m;
  if constexpr (requires { m.Type; }) m.Type = std::string(type);
  m.Payload = fresh;
  const std::string written = Serialize(m);
  FUZZ_CHECK(ValidJson(written));
  Message again;
  FUZZ_CHECK(readWhole(written, again));
  FUZZ_CHECK(Same(again, m));
}

// head + body + tail is the whole message, for a Base64 body.
template <class Message, class Split>
void CheckSplit(Message m, Split split) {
  m.Payload.Body = burrow::Base64Encode(m.Payload.RequestID);
  const SplitMessage parts = split(m);
  FUZZ_CHECK(parts.head + *m.Payload.Body + parts.tail == Serialize(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The agent: the envelope, then the payload its type names (all three are
  // tried, whatever the type, to reach every reader with every input).
  IncomingMessage envelope;
  const bool envelopeOk = ReadIncoming(input, envelope);
  CheckPayload<HTTPRequestMessage, HTTPRequestPayload>(envelope.Payload, kHTTPRequest,
                                                       ReadHTTPRequestPayload, ReadHTTPRequest);
  CheckPayload<RegisterAckMessage, RegisterAckPayload>(envelope.Payload, kRegisterAck,
                                                       ReadRegisterAckPayload, ReadRegisterAck);
  CheckPayload<RegisterErrorMessage, RegisterErrorPayload>(
      envelope.Payload, kRegisterError, ReadRegisterErrorPayload, ReadRegisterError);

  // Whole messages, as the agent's tests and the relay read them.
  auto [request, requestOk] = CheckMessage<HTTPRequestMessage>(input, ReadHTTPRequest);
  auto [ack, ackOk] = CheckMessage<RegisterAckMessage>(input, ReadRegisterAck);
  auto [error, errorOk] = CheckMessage<RegisterErrorMessage>(input, ReadRegisterError);
  CheckMessage<RegisterMessage>(input, ReadRegister);
  auto [response, responseOk] = CheckMessage<HTTPResponseMessage>(input, ReadHTTPResponse);

  // A whole message that reads has an envelope and payload that read apart
  // to the same record. (Not the other way: an earlier duplicate "payload"
  // of the wrong kind fails the whole read but is gone from the envelope.)
  if (requestOk) {
    HTTPRequestPayload p;
    FUZZ_CHECK(envelopeOk && envelope.Type == request.Type);
    FUZZ_CHECK(ReadHTTPRequestPayload(envelope.Payload, p) && Same(p, request.Payload));
  }
  if (ackOk) {
    RegisterAckPayload p;
    FUZZ_CHECK(envelopeOk && envelope.Type == ack.Type);
    FUZZ_CHECK(ReadRegisterAckPayload(envelope.Payload, p) && Same(p, ack.Payload));
  }
  if (errorOk) {
    RegisterErrorPayload p;
    FUZZ_CHECK(ReadRegisterErrorPayload(envelope.Payload, p) && Same(p, error.Payload));
  }

  CheckSplit(request, SerializeHTTPRequestAroundBody);
  CheckSplit(response, SerializeHTTPResponseAroundBody);
  return 0;
}
