/*
 * Encodes the masked frames a client sends and the unmasked frames a server sends, and decodes
 * received frames with FrameDecoder. Encoding writes a header through EncodeHeader and masks the
 * payload with CopyMasked, whose key phase lets a payload be masked in pieces. FrameDecoder keeps
 * a byte buffer and a read position. parseHeader reads one header into per-frame state, and Next
 * moves payload into message_ or returns a control frame whole. While the buffer is empty,
 * PayloadRoom and Commit fill message_ directly.
 */
#include "tunnel/ws_frame.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"

namespace burrow::ws {

namespace {

// What an uncapped decoder sets aside for a message on its announced size
// alone: room for the largest messages of the tunnel protocol (a 50 MiB
// body in Base64 and its envelope).
constexpr std::uint64_t kUncappedReserve = 128ull << 20;

}  // namespace

void ApplyMask(std::span<char> data, const MaskKey& key, std::size_t phase) {
  CopyMasked(data.data(), data.data(), data.size(), key, phase);
}

void CopyMasked(char* to, const char* from, std::size_t n, const MaskKey& key,
                std::size_t phase) {
  // A word at a time: 8 is a multiple of the key's 4 bytes, so the key laid
  // out twice from `phase` on masks every 8-byte word alike. The words go
  // through memcpy, which compiles to plain loads and stores at any
  // alignment and in either byte order.
  std::uint8_t lanes[8];
  // Example: phase 2 gives lanes k2 k3 k0 k1 k2 k3 k0 k1. Both the mask word and each data word
  // come from memory through memcpy, so byte j of a word always meets lanes[j] on any host.
  for (std::size_t i = 0; i < 8; ++i) lanes[i] = key[(phase + i) & 3];
  std::uint64_t mask;
  std::memcpy(&mask, lanes, sizeof mask);

  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, from + i, sizeof w);
    w[0] ^= mask;
    w[1] ^= mask;
    w[2] ^= mask;
    w[3] ^= mask;
    std::memcpy(to + i, w, sizeof w);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, sizeof w);
    w ^= mask;
    std::memcpy(to + i, &w, sizeof w);
  }
  // i is a multiple of 8 here, so lanes[i & 7] gives byte i the key byte key[(phase + i) & 3], as
  // the word loops do.
  for (; i < n; ++i) {
    to[i] = static_cast<char>(static_cast<std::uint8_t>(from[i]) ^ lanes[i & 7]);
  }
}

bool MaskKeySource::Next(MaskKey& key) {
  // next_ starts at the pool size, so the first call fills the pool. The pool is a multiple of the
  // key size, so next_ reaches it exactly. On failure next_ stays put, and the next call tries the
  // source again.
  if (next_ == pool_.size()) {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
    next_ = 0;
  }
  std::memcpy(key.data(), pool_.data() + next_, key.size());
  next_ += key.size();
  return true;
}

Fragment TextFragment(std::uint64_t total, std::uint64_t offset) {
  // Example, total 10000: offset 0 gives a 4096-byte text frame without FIN, 4096 a continuation
  // of 4096, and 8192 a continuation of 1808 with FIN. An offset at or past total gives a
  // zero-length frame with FIN.
  std::uint64_t left = total > offset ? total - offset : 0;
  std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFragmentSize));
  return Fragment{offset == 0 ? kText : kContinuation, left <= kFragmentSize, offset, length};
}

namespace {

std::size_t EncodeHeader(char* out, Opcode opcode, bool fin, std::uint64_t length,
                         const MaskKey* key) {
  const int maskBit = key ? 0x80 : 0x00;
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  // Up to 125 fits the second byte; up to 65535 uses marker 126 and two big-endian bytes; anything
  // larger uses 127 and eight. Example: 300 writes 126, 0x01, 0x2C.
  if (length <= 125) {
    out[n++] = static_cast<char>(maskBit | static_cast<int>(length));
  } else if (length <= 0xFFFF) {
    out[n++] = static_cast<char>(maskBit | 126);
    out[n++] = static_cast<char>(length >> 8);
    out[n++] = static_cast<char>(length);
  } else {
    out[n++] = static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>(length >> shift);
  }
  if (key) {
    for (auto b : *key) out[n++] = static_cast<char>(b);
  }
  return n;
}

}  // namespace

std::size_t EncodeMaskedFrame(std::span<char> out, Opcode opcode, bool fin,
                              std::span<const std::string_view> pieces, std::uint64_t offset,
                              std::size_t length, const MaskKey& key) {
  std::size_t n = EncodeHeader(out.data(), opcode, fin, length, &key);
  char* payload = out.data() + n;
  std::size_t copied = 0;
  std::uint64_t pieceStart = 0;
  // The pieces are walked as one stream, with pieceStart as the current piece's stream offset.
  // Example: for "abc" and "defgh" with offset 2 and length 4, the first piece gives "c" and the
  // second gives "def".
  for (std::string_view piece : pieces) {
    if (copied == length) break;
    std::uint64_t pieceEnd = pieceStart + piece.size();
    std::uint64_t from = offset + copied;
    if (from < pieceEnd) {
      std::size_t at = static_cast<std::size_t>(from - pieceStart);
      std::size_t take = std::min(piece.size() - at, length - copied);
      // The mask restarts at the frame's payload, so the phase is the count copied so far, not the
      // stream offset.
      CopyMasked(payload + copied, piece.data() + at, take, key, copied & 3);
      copied += take;
    }
    pieceStart = pieceEnd;
  }
  return n + copied;
}

std::string EncodeMaskedFrame(Opcode opcode, bool fin, std::string_view payload,
                              const MaskKey& key) {
  std::string out(kMaxHeaderSize + payload.size(), '\0');
  std::string_view pieces[] = {payload};
  out.resize(EncodeMaskedFrame(out, opcode, fin, pieces, 0, payload.size(), key));
  return out;
}

std::string ServerFrameHead(Opcode opcode, bool fin, std::uint64_t length) {
  char head[kMaxHeaderSize];
  return std::string(head, EncodeHeader(head, opcode, fin, length, nullptr));
}

std::string ServerFrame(Opcode opcode, std::string_view payload) {
  std::string out = ServerFrameHead(opcode, true, payload.size());
  out += payload;
  return out;
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  out += reason;
  return out;
}

std::string ViolationClosePayload(std::string_view violation) {
  // 125 bytes minus 2 for the status leaves 123 for the text.
  std::size_t room = kMaxControlPayload - 2;
  if (violation.size() > room) {
    std::size_t cut = room;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<std::uint8_t>(violation[cut]) & 0xC0) == 0x80) --cut;
    // cut now sits on a character's first byte, or 0. Example: if byte 123 continues a character
    // that began at 121, cut becomes 121 and that character is dropped whole.
    violation = violation.substr(0, cut);
  }
  return ClosePayload(1002, violation);
}

bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}


std::string HeaderViolations(std::uint8_t byte0, std::uint8_t byte1, bool inMessage,
                             bool expectMasked) {
  std::vector<std::string> found;
  bool fin = (byte0 & 0x80) != 0;
  int opcode = byte0 & 0x0F;
  bool masked = (byte1 & 0x80) != 0;
  int length7 = byte1 & 0x7F;

  if (byte0 & 0x40) found.emplace_back("RSV1 set");
  if (byte0 & 0x20) found.emplace_back("RSV2 set");
  if (byte0 & 0x10) found.emplace_back("RSV3 set");
  switch (opcode) {
    case kClose:
    case kPing:
    case kPong:
      // A length7 above 125 can only be the 126 or 127 marker of an extended length.
      if (length7 > static_cast<int>(kMaxControlPayload)) found.emplace_back("len > 125 for control");
      if (!fin) found.emplace_back("FIN not set on control");
      break;
    case kText:
    case kBinary:
      if (inMessage) found.emplace_back("data before FIN");
      break;
    case kContinuation:
      if (!inMessage) found.emplace_back("continuation after FIN");
      break;
    default:
      // Opcodes 3-7 and 11-15 land here.
      found.push_back("bad opcode " + std::to_string(opcode));
      break;
  }
  if (masked != expectMasked) found.emplace_back("bad MASK");

  std::string out;
  for (const auto& v : found) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::variant<Close, Violation> ParseClosePayload(std::string_view payload) {
  // A one-byte payload cannot hold a status; it is read like an empty one.
  if (payload.size() < 2) return Close{};
  int code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
  if (!IsValidReceivedCloseCode(code)) return Violation{"bad close code " + std::to_string(code)};
  std::string_view reason = payload.substr(2);
  if (!IsValidUtf8(reason)) return Violation{"invalid utf8 payload in close frame"};
  return Close{static_cast<std::uint16_t>(code), std::string(reason)};
}

void FrameDecoder::Feed(std::string_view bytes) {
  // Dropping the consumed prefix before appending keeps buffer_ from growing with bytes already
  // decoded.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

void FrameDecoder::Compact() {
  buffer_.erase(0, pos_);
  pos_ = 0;
  buffer_.shrink_to_fit();
  // message_ is released only between messages; during a message it holds the fragments received
  // so far.
  if (!inMessage_) std::string().swap(message_);
}

bool FrameDecoder::parseHeader() {
  if (available() < 2) return false;
  auto b0 = static_cast<std::uint8_t>(buffer_[pos_]);
  auto b1 = static_cast<std::uint8_t>(buffer_[pos_ + 1]);
  if (std::string v = HeaderViolations(b0, b1, inMessage_, expectMasked_); !v.empty()) {
    violation_ = std::move(v);
    // true means the header was handled, even when it failed; only false asks for more bytes.
    return true;
  }
  int length7 = b1 & 0x7F;
  bool masked = (b1 & 0x80) != 0;
  std::size_t extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  std::size_t size = 2 + extra + (masked ? 4 : 0);
  // pos_ moves only once the whole header is present, so a call after the next Feed reads the same
  // bytes again.
  if (available() < size) return false;

  const char* p = buffer_.data() + pos_ + 2;
  std::uint64_t length = static_cast<std::uint64_t>(length7);
  if (extra > 0) {
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(p[i]);
  }
  p += extra;
  if (masked) {
    for (std::size_t i = 0; i < 4; ++i) mask_[i] = static_cast<std::uint8_t>(p[i]);
  }
  pos_ += size;

  inFrame_ = true;
  opcode_ = b0 & 0x0F;
  fin_ = (b0 & 0x80) != 0;
  masked_ = masked;
  remaining_ = length;
  maskPhase_ = 0;
  // A text or binary frame starts a new message; a continuation keeps appending to message_.
  if (opcode_ == kText || opcode_ == kBinary) {
    inMessage_ = true;
    binary_ = opcode_ == kBinary;
    message_.clear();
  }
  // opcode_ below kClose is a data frame. The check uses subtraction so no sum can overflow, and
  // message_.size() never exceeds the cap because each accepted frame fit. Example: cap 100, 60
  // bytes assembled and a frame of 50 gives 50 > 40, so TooBig is set before any payload is read.
  if (opcode_ < kClose && maxMessage_ > 0 && length > maxMessage_ - message_.size()) {
    tooBig_ = true;
    return true;
  }
  if (opcode_ < kClose && message_.empty()) {
    // The announced size is known and within the cap: one allocation. An
    // uncapped decoder has only the peer's word for the size, so what it
    // sets aside on that word is bounded; a larger message grows as it
    // arrives.
    message_.reserve(static_cast<std::size_t>(
        std::min(length, maxMessage_ > 0 ? maxMessage_ : kUncappedReserve)));
  }
  return true;
}

std::span<char> FrameDecoder::PayloadRoom(std::size_t most) {
  // Room is offered only when no buffered bytes remain, since those must enter the message first
  // to keep byte order.
  if (!inFrame_ || opcode_ >= kClose || available() > 0 || remaining_ == 0 || violation_ ||
      tooBig_) {
    return {};
  }
  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(most, remaining_));
  roomAt_ = message_.size();
  message_.resize(roomAt_ + size);
  return {message_.data() + roomAt_, size};
}

void FrameDecoder::Commit(std::size_t n) {
  n = std::min(n, message_.size() - roomAt_);
  message_.resize(roomAt_ + n);
  if (masked_) {
    // maskPhase_ counts the payload bytes already unmasked, so bytes read in pieces meet the same
    // key bytes as one read. Example: after 5 bytes, the next piece starts at key byte 1.
    ApplyMask(std::span<char>(message_.data() + roomAt_, n), mask_,
              static_cast<std::size_t>(maskPhase_ & 3));
  }
  maskPhase_ += n;
  remaining_ -= n;
}

Event FrameDecoder::Next() {
  for (;;) {
    if (violation_) return Violation{*violation_};
    if (tooBig_) return TooBig{};
    if (!inFrame_) {
      if (!parseHeader()) return NeedMore{};
      if (violation_ || tooBig_) continue;
    }

    if (opcode_ >= kClose) {
      // Control frames are at most 125 bytes: wait for the whole payload.
      if (available() < remaining_) return NeedMore{};
      std::string payload = buffer_.substr(pos_, static_cast<std::size_t>(remaining_));
      pos_ += static_cast<std::size_t>(remaining_);
      inFrame_ = false;
      if (masked_) ApplyMask(payload, mask_);
      switch (opcode_) {
        case kPing:
          return Ping{std::move(payload)};
        case kPong:
          return Pong{std::move(payload)};
        default: {
          auto close = ParseClosePayload(payload);
          if (auto* v = std::get_if<Violation>(&close)) {
            // A malformed close becomes a sticky violation, which the loop then returns.
            violation_ = v->text;
            continue;
          }
          return std::get<Close>(std::move(close));
        }
      }
    }

    // Takes as much of the frame as is buffered; the rest comes in later calls or through
    // PayloadRoom.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available(), remaining_));
    if (take > 0) {
      std::size_t at = message_.size();
      message_.append(buffer_, pos_, take);
      if (masked_) {
        ApplyMask(std::span<char>(message_.data() + at, take), mask_,
                  static_cast<std::size_t>(maskPhase_ & 3));
      }
      maskPhase_ += take;
      pos_ += take;
      remaining_ -= take;
    }
    // A frame without FIN loops on to the next frame's header.
    if (remaining_ > 0) return NeedMore{};
    inFrame_ = false;
    if (fin_) {
      inMessage_ = false;
      return DataMessage{binary_, std::move(message_)};
    }
  }
}

}  // namespace burrow::ws
