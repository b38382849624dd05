#pragma once
// WebSocket frames (RFC 6455 section 5) as pure byte work: encoding the
// masked frames a client sends and decoding the frames it receives. No
// sockets and no Asio, so every rule is tested with bytes alone.
//
// The decoder is a pull parser over an internal buffer: Feed() hands it the
// bytes as they arrive, Next() returns the next event (a whole data message,
// a control frame, a violation) or NeedMore. Payload bytes move into the
// message under assembly as soon as they arrive, so a large frame is never
// held twice and no size limit is needed; PayloadRoom() lets the reader put
// them there straight from the network. Control frames may come between the
// fragments of a data message and are returned as they come.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace burrow::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Payload bytes per frame of an outgoing message.
inline constexpr std::size_t kFragmentSize = 4096;
inline constexpr std::size_t kMaxControlPayload = 125;
// 2 fixed bytes, 8 of extended length, 4 of mask key.
inline constexpr std::size_t kMaxHeaderSize = 14;

using MaskKey = std::array<std::uint8_t, 4>;

// XORs data with the key, starting at key position `phase` (0..3).
void ApplyMask(std::span<char> data, const MaskKey& key, std::size_t phase = 0);

// Copies n bytes from `from` to `to`, masked as ApplyMask does. `to` may be
// `from` itself, but the two must not overlap otherwise.
void CopyMasked(char* to, const char* from, std::size_t n, const MaskKey& key,
                std::size_t phase = 0);

// The keys that mask a client's frames, from the secure random source
// (OpenSSL's RAND_bytes). A call to the source costs more than masking a
// whole 4 KiB frame, so keys are drawn 4 KiB at a time: one call serves 1024
// frames. Every key is handed out once.
class MaskKeySource {
 public:
  // False when the random source gave no bytes.
  bool Next(MaskKey& key);

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t next_ = pool_.size();
};

// One frame of an outgoing text message of `total` bytes: the frame that
// starts at `offset`. The first is a text frame, the others continuations;
// each carries kFragmentSize bytes except the last, which has FIN. An empty
// message is one empty text frame with FIN.
struct Fragment {
  Opcode opcode;
  bool fin;
  std::uint64_t offset;
  std::size_t length;
};
Fragment TextFragment(std::uint64_t total, std::uint64_t offset);

// Encodes one masked frame into out: its payload is `length` bytes of the
// concatenated pieces, from `offset` on. out needs room for kMaxHeaderSize
// plus length bytes. Returns the number of bytes written.
std::size_t EncodeMaskedFrame(std::span<char> out, Opcode opcode, bool fin,
                              std::span<const std::string_view> pieces, std::uint64_t offset,
                              std::size_t length, const MaskKey& key);

// One masked frame holding payload, as a string.
std::string EncodeMaskedFrame(Opcode opcode, bool fin, std::string_view payload,
                              const MaskKey& key);

// The unmasked frames a server sends: the head alone (the payload follows
// it on the wire, so a large one is written in place), or a whole frame.
// A server frame may be of any size: the receiving side joins nothing.
std::string ServerFrameHead(Opcode opcode, bool fin, std::uint64_t length);
std::string ServerFrame(Opcode opcode, std::string_view payload);

// Close frame payloads.
std::string ClosePayload(std::uint16_t code, std::string_view reason = {});
// Status 1002 and the violation text, cut (at a character boundary) so that
// the payload fits 125 bytes.
std::string ViolationClosePayload(std::string_view violation);

// A status code that a received close frame may carry: 1000-1003,
// 1007-1013 and 3000-4999.
bool IsValidReceivedCloseCode(int code);

// The violations of one frame header, joined by ", ", empty when there are
// none. inMessage tells that a fragmented data message is under way;
// expectMasked is true for a server reading a client's frames.
std::string HeaderViolations(std::uint8_t byte0, std::uint8_t byte1, bool inMessage,
                             bool expectMasked);

// Decoder events.
struct NeedMore {};
struct DataMessage {
  bool binary = false;
  std::string payload;
};
struct Ping {
  std::string payload;
};
struct Pong {
  std::string payload;
};
struct Close {
  std::optional<std::uint16_t> code;  // absent: the frame had no status
  std::string reason;
};
struct Violation {
  std::string text;
};
// A data message longer than the decoder's cap (close status 1009). Like a
// violation, it ends the stream.
struct TooBig {};
using Event = std::variant<NeedMore, DataMessage, Ping, Pong, Close, Violation, TooBig>;

// Reads a close frame's payload: a status and a UTF-8 reason, or nothing.
std::variant<Close, Violation> ParseClosePayload(std::string_view payload);

class FrameDecoder {
 public:
  // A client expects unmasked frames; a server (the test relay) masked ones.
  // maxMessage caps a data message's size (0: no cap), checked against each
  // frame's announced length before its payload is read.
  explicit FrameDecoder(bool expectMasked = false, std::uint64_t maxMessage = 0)
      : expectMasked_(expectMasked), maxMessage_(maxMessage) {}

  void Feed(std::string_view bytes);

  // Room to read the current data frame's payload into straight from the
  // network, sparing the copy through Feed(): at most `most` bytes at the
  // end of the message under assembly. Empty unless Next() returned
  // NeedMore inside a data frame's payload with no bytes left over. After
  // reading n bytes (possibly 0) into the room, Commit(n) before anything
  // else.
  std::span<char> PayloadRoom(std::size_t most);
  void Commit(std::size_t n);

  // Gives back the memory of bytes already decoded, for a long-lived
  // connection that went quiet after a burst.
  void Compact();

  // The next event. After a Violation the stream cannot be trusted any
  // more: every later call returns the same Violation.
  Event Next();

 private:
  bool parseHeader();  // false: need more bytes
  std::size_t available() const { return buffer_.size() - pos_; }

  bool expectMasked_;
  std::uint64_t maxMessage_;
  bool tooBig_ = false;
  std::string buffer_;
  std::size_t pos_ = 0;

  // The frame whose payload is being read.
  bool inFrame_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  MaskKey mask_{};
  std::uint64_t remaining_ = 0;
  std::uint64_t maskPhase_ = 0;

  // The data message under assembly.
  bool inMessage_ = false;
  bool binary_ = false;
  std::string message_;
  std::size_t roomAt_ = 0;  // where the room of PayloadRoom() starts

  std::optional<std::string> violation_;
};

}  // namespace burrow::ws
