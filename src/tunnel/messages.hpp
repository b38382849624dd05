#pragma once
// Tunnel message records and their JSON form.
//
// The records are plain values. Serialize* turns a record into the exact
// JSON text the relay expects (member order fixed, header maps sorted,
// "<", ">", "&", U+2028/U+2029 escaped, invalid UTF-8 written as \ufffd).
// Read* parses received bytes leniently: members match their key exactly or
// else case-insensitively, the last duplicate wins, a member of the wrong
// JSON type is skipped while the others are still filled, and the read then
// reports failure. Nothing here does I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace burrow::tunnel {

using MessageType = std::string;
using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::string_view kRegister = "REGISTER";
inline constexpr std::string_view kRegisterAck = "REGISTER_ACK";
inline constexpr std::string_view kRegisterError = "REGISTER_ERROR";
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::string_view kHTTPRequest = "HTTP_REQUEST";
inline constexpr std::string_view kHTTPResponse = "HTTP_RESPONSE";

// Envelope through which every received message is read first.
struct IncomingMessage {
  MessageType Type;      // empty when absent or null
  // The "payload" value as raw JSON text, empty when absent: a view into
  // the bytes that were read, so a large request is not copied just to be
  // read again as a whole.
  std::string_view Payload;
};

struct RegisterPayload {
  std::string Subdomain;
  std::string Version;
  std::string Token;
  std::string Domain;  // left out of the JSON when empty
};
struct RegisterMessage {
  MessageType Type;
  RegisterPayload Payload;
};

struct RegisterAckPayload {
  std::string Subdomain;
  std::string PublicURL;
  std::string ExpiresAt;
  std::string Username;
  std::string Plan;
};
struct RegisterAckMessage {
  MessageType Type;
  RegisterAckPayload Payload;
};

struct RegisterErrorPayload {
  std::string Reason;
  std::string Code;
};
struct RegisterErrorMessage {
  RegisterErrorPayload Payload;
};

struct HTTPRequestPayload {
  std::string RequestID;
  std::string Method;
  std::string Path;
  HeaderMap Headers;                // absent or null reads as empty
  std::optional<std::string> Body;  // Base64; absent or null reads as nullopt
};
struct HTTPRequestMessage {
  MessageType Type;
  HTTPRequestPayload Payload;
};

struct HTTPResponsePayload {
  std::string RequestID;
  std::int64_t Status = 0;
  HeaderMap Headers;
  std::optional<std::string> Body;  // Base64; written as null when absent
};
struct HTTPResponseMessage {
  MessageType Type;
  HTTPResponsePayload Payload;
};

// Serialising never fails. The agent sends REGISTER, PONG and
// HTTP_RESPONSE; the relay sends REGISTER_ACK, REGISTER_ERROR, PING and
// HTTP_REQUEST.
std::string Serialize(const RegisterMessage& m);
std::string Serialize(const HTTPResponseMessage& m);
std::string SerializePong();  // exactly {"type":"PONG"}
std::string Serialize(const RegisterAckMessage& m);
std::string Serialize(const RegisterErrorMessage& m);  // "type" is REGISTER_ERROR
std::string Serialize(const HTTPRequestMessage& m);
std::string SerializePing();  // exactly {"type":"PING"}

// An HTTP_RESPONSE split around its body, which is the last member, so that a
// large Base64 body can be sent in place instead of being copied into the
// message: head + body + tail == Serialize(message with that body). head ends
// with `"body":"` and tail is `"}}`. The Base64 alphabet needs no escaping.
struct SplitMessage {
  std::string head;
  std::string tail;
};
SplitMessage SerializeHTTPResponseAroundBody(const HTTPResponseMessage& m);
// The same for an HTTP_REQUEST, whose body is its last member too.
SplitMessage SerializeHTTPRequestAroundBody(const HTTPRequestMessage& m);

// Each returns true when the bytes read without failure. On failure the
// record still holds every member that could be read.
bool ReadIncoming(std::string_view data, IncomingMessage& out);
bool ReadRegisterAck(std::string_view data, RegisterAckMessage& out);
bool ReadRegisterError(std::string_view data, RegisterErrorMessage& out);
bool ReadHTTPRequest(std::string_view data, HTTPRequestMessage& out);
// The same records read from the payload alone, the envelope's Payload
// view: a receiver reads the envelope once to dispatch on the type and
// then decodes just the payload, instead of reading the whole message a
// second time. Failure as above, for the payload's members; an absent
// payload reads as an empty record.
bool ReadRegisterAckPayload(std::string_view payload, RegisterAckPayload& out);
bool ReadRegisterErrorPayload(std::string_view payload, RegisterErrorPayload& out);
bool ReadHTTPRequestPayload(std::string_view payload, HTTPRequestPayload& out);
// What the relay reads of the agent's messages.
bool ReadRegister(std::string_view data, RegisterMessage& out);
bool ReadHTTPResponse(std::string_view data, HTTPResponseMessage& out);

// The 10-byte payload of the close frame sent on stop: 1000, "stopping".
std::string StopClosePayload();

}  // namespace burrow::tunnel
