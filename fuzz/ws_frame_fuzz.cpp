// The WebSocket frame decoder, as either side uses it.
//
// Input: byte 0 picks the side (bit 0: the relay reading the agent's masked
// frames under its message cap, else the agent reading the relay's unmasked
// frames, uncapped) and, for the relay, bit 1 a small cap instead of the
// real one, so that messages outgrowing it are reached. Byte 1 seeds the
// cuts. The rest is the byte stream, its announced lengths tamed (see
// TameLengths). Properties:
//  - the events are the same whether the stream comes in one piece, a byte
//    at a time, or in random cuts read the agent's way (payload straight
//    into the decoder's room, with Compact() now and then);
//  - control payloads fit 125 bytes, close codes are valid, no message
//    exceeds the cap, and a violation has a text that fits a close frame;
//  - the events, encoded again by the writer of the sending side in random
//    fragments, decode to the same events.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "tunnel/ws_frame.hpp"

namespace {

namespace ws = burrow::ws;

// The relay's cap on a message (TunnelLimits::maxMessage).
constexpr std::uint64_t kRelayCap = 72ull << 20;

struct Side {
  bool masked;
  std::uint64_t cap;
};

// A small generator for the cuts, seeded from the input.
struct Cuts {
  std::uint32_t state;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  std::size_t Upto(std::size_t n) { return n == 0 ? 0 : Next() % n; }
};

bool Terminal(const ws::Event& e) {
  return std::holds_alternative<ws::Violation>(e) || std::holds_alternative<ws::TooBig>(e);
}

std::string Describe(const ws::Event& e) {
  if (auto* m = std::get_if<ws::DataMessage>(&e)) return (m->binary ? "binary:" : "text:") + m->payload;
  if (auto* p = std::get_if<ws::Ping>(&e)) return "ping:" + p->payload;
  if (auto* p = std::get_if<ws::Pong>(&e)) return "pong:" + p->payload;
  if (auto* c = std::get_if<ws::Close>(&e)) {
    return "close:" + (c->code ? std::to_string(*c->code) : std::string("-")) + ":" + c->reason;
  }
  if (auto* v = std::get_if<ws::Violation>(&e)) return "violation:" + v->text;
  if (std::holds_alternative<ws::TooBig>(e)) return "toobig";
  return "needmore";
}

// Drains the decoder's events into out until it needs more bytes; false
// once the stream has ended in a violation or a message too big.
bool Drain(ws::FrameDecoder& d, std::vector<ws::Event>& out) {
  for (;;) {
    ws::Event e = d.Next();
    if (std::holds_alternative<ws::NeedMore>(e)) return true;
    const bool end = Terminal(e);
    out.push_back(std::move(e));
    if (end) {
      // Every later call gives the same event again.
      FUZZ_CHECK(Describe(d.Next()) == Describe(out.back()));
      return false;
    }
  }
}

std::vector<ws::Event> Whole(const Side& side, std::string_view stream) {
  ws::FrameDecoder d(side.masked, side.cap);
  std::vector<ws::Event> out;
  d.Feed(stream);
  Drain(d, out);
  return out;
}

std::vector<ws::Event> ByteAtATime(const Side& side, std::string_view stream) {
  ws::FrameDecoder d(side.masked, side.cap);
  std::vector<ws::Event> out;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    d.Feed(stream.substr(i, 1));
    if (!Drain(d, out)) break;
  }
  return out;
}

// The agent's read loop: payload bytes go straight into the room the
// decoder offers, everything else through Feed().
std::vector<ws::Event> RandomCuts(const Side& side, std::string_view stream, Cuts cuts) {
  ws::FrameDecoder d(side.masked, side.cap);
  std::vector<ws::Event> out;
  std::size_t at = 0;
  while (Drain(d, out) && at < stream.size()) {
    if (cuts.Upto(8) == 0) d.Compact();
    const std::size_t want = 1 + cuts.Upto(64);
    if (auto room = d.PayloadRoom(want); !room.empty()) {
      FUZZ_CHECK(room.size() <= want);
      // Now and then a read that got nothing.
      const std::size_t n = cuts.Upto(6) == 0 ? 0 : std::min(room.size(), stream.size() - at);
      std::memcpy(room.data(), stream.data() + at, n);
      d.Commit(n);
      at += n;
    } else {
      const std::size_t n = std::min(want, stream.size() - at);
      d.Feed(stream.substr(at, n));
      at += n;
    }
  }
  return out;
}

void CheckEvents(const Side& side, const std::vector<ws::Event>& events, std::size_t streamSize) {
  std::size_t payloadBytes = 0;
  for (const ws::Event& e : events) {
    if (auto* m = std::get_if<ws::DataMessage>(&e)) {
      if (side.cap > 0) FUZZ_CHECK(m->payload.size() <= side.cap);
      payloadBytes += m->payload.size();
    } else if (auto* p = std::get_if<ws::Ping>(&e)) {
      FUZZ_CHECK(p->payload.size() <= ws::kMaxControlPayload);
    } else if (auto* p = std::get_if<ws::Pong>(&e)) {
      FUZZ_CHECK(p->payload.size() <= ws::kMaxControlPayload);
    } else if (auto* c = std::get_if<ws::Close>(&e)) {
      FUZZ_CHECK(c->reason.size() <= ws::kMaxControlPayload - 2);
      if (c->code) {
        FUZZ_CHECK(ws::IsValidReceivedCloseCode(*c->code));
      } else {
        FUZZ_CHECK(c->reason.empty());
      }
    } else if (auto* v = std::get_if<ws::Violation>(&e)) {
      FUZZ_CHECK(!v->text.empty());
      const std::string close = ws::ViolationClosePayload(v->text);
      FUZZ_CHECK(close.size() <= ws::kMaxControlPayload && close.substr(0, 2) == "\x03\xEA");
    }
  }
  FUZZ_CHECK(payloadBytes <= streamSize);
}

bool SameEvents(const std::vector<ws::Event>& a, const std::vector<ws::Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Describe(a[i]) != Describe(b[i])) return false;
  }
  return true;
}

// One frame as the sending side writes it: the agent masks, with the
// single-piece and the pieces form giving the same bytes; the relay does not.
std::string Frame(const Side& side, ws::Opcode opcode, bool fin, std::string_view payload, Cuts& cuts) {
  if (!side.masked) {
    if (fin && cuts.Upto(2) == 0) return ws::ServerFrame(opcode, payload);
    return ws::ServerFrameHead(opcode, fin, payload.size()) + std::string(payload);
  }
  const std::uint32_t k = cuts.Next();
  ws::MaskKey key;
  std::memcpy(key.data(), &k, key.size());
  std::string frame = ws::EncodeMaskedFrame(opcode, fin, payload, key);

  std::string_view pieces[3];
  const std::size_t a = cuts.Upto(payload.size() + 1);
  const std::size_t b = a + cuts.Upto(payload.size() - a + 1);
  pieces[0] = payload.substr(0, a);
  pieces[1] = payload.substr(a, b - a);
  pieces[2] = payload.substr(b);
  std::string again(ws::kMaxHeaderSize + payload.size(), '\0');
  again.resize(ws::EncodeMaskedFrame(again, opcode, fin, pieces, 0, payload.size(), key));
  FUZZ_CHECK(again == frame);
  return frame;
}

// The events written again by the sending side's writer.
std::string Encode(const Side& side, const std::vector<ws::Event>& events, Cuts& cuts) {
  std::string out;
  for (const ws::Event& e : events) {
    if (auto* m = std::get_if<ws::DataMessage>(&e)) {
      const std::string_view payload = m->payload;
      if (side.masked && !m->binary && cuts.Upto(2) == 0) {
        // The agent's own fragments of a text message.
        for (std::uint64_t offset = 0;;) {
          const ws::Fragment f = ws::TextFragment(payload.size(), offset);
          out += Frame(side, f.opcode, f.fin, payload.substr(f.offset, f.length), cuts);
          offset += f.length;
          if (f.fin) break;
        }
        continue;
      }
      std::size_t at = 0;
      ws::Opcode opcode = m->binary ? ws::kBinary : ws::kText;
      do {
        const std::size_t n = cuts.Upto(4) == 0 ? payload.size() - at : cuts.Upto(payload.size() - at + 1);
        const bool fin = at + n == payload.size();
        out += Frame(side, opcode, fin, payload.substr(at, n), cuts);
        opcode = ws::kContinuation;
        at += n;
      } while (at < payload.size());
    } else if (auto* p = std::get_if<ws::Ping>(&e)) {
      out += Frame(side, ws::kPing, true, p->payload, cuts);
    } else if (auto* p = std::get_if<ws::Pong>(&e)) {
      out += Frame(side, ws::kPong, true, p->payload, cuts);
    } else if (auto* c = std::get_if<ws::Close>(&e)) {
      const std::string payload = c->code ? ws::ClosePayload(*c->code, c->reason) : std::string();
      out += Frame(side, ws::kClose, true, payload, cuts);
    }
  }
  return out;
}

// A decoder sets aside room for a data message on its announced size alone
// (up to 128 MiB for the agent, the 72 MiB cap for the relay), and ASan
// takes about a quarter of a second to hand out and take back such a block:
// inputs announcing frames far longer than they are would leave the fuzzer
// no time for anything else. So each frame's announced length is cut, in
// place and in the same form, to at most 64 KiB more than the input still
// holds, unless it is over the cap, which costs nothing: the decoder refuses
// it at once. The frames are walked as RFC 6455 lays them out; the decoder
// gets the result.
void TameLengths(std::string& stream, std::uint64_t cap) {
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const auto b1 = static_cast<std::uint8_t>(stream[at + 1]);
    const std::size_t extra = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
    const std::size_t head = 2 + extra + ((b1 & 0x80) != 0 ? 4 : 0);
    if (stream.size() - at < head) return;
    std::uint64_t length = b1 & 0x7F;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(stream[at + 2 + i]);
    }
    const std::uint64_t left = stream.size() - at - head;
    if (length > left + 65536 && (cap == 0 || length <= cap)) {
      length = left + 65536;
      for (std::size_t i = 0; i < extra; ++i) {
        stream[at + 2 + i] = static_cast<char>(length >> (8 * (extra - 1 - i)));
      }
    }
    at += head + static_cast<std::size_t>(std::min(length, left));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Side side{(data[0] & 1) != 0, 0};
  if (side.masked) side.cap = (data[0] & 2) != 0 ? 1 + (data[0] >> 2) : kRelayCap;
  const Cuts seed{0x9E3779B9u ^ (static_cast<std::uint32_t>(data[1]) << 8 | data[0])};
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  TameLengths(bytes, side.cap);
  const std::string_view stream = bytes;

  const std::vector<ws::Event> events = Whole(side, stream);
  CheckEvents(side, events, stream.size());
  FUZZ_CHECK(SameEvents(ByteAtATime(side, stream), events));
  FUZZ_CHECK(SameEvents(RandomCuts(side, stream, seed), events));

  std::vector<ws::Event> clean = events;
  if (!clean.empty() && Terminal(clean.back())) clean.pop_back();
  Cuts cuts = seed;
  const std::string again = Encode(side, clean, cuts);
  FUZZ_CHECK(SameEvents(Whole(side, again), clean));
  return 0;
}
