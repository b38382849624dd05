#pragma once
// Byte-level helpers shared by the JSON writer and reader: UTF-8 sequence
// checks and word-at-a-time tests for the few bytes that end a plain run.
//
// Message bodies are multi-megabyte Base64 strings, so both directions spend
// nearly all their time looking for the next byte that needs attention. The
// tests below look at eight bytes at once; a zero answer is exact (no byte of
// the word matches), a non-zero one sends the caller to a byte loop for that
// word only.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace burrow::tunnel::json {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// High bit set in some byte iff a byte of v equals c.
inline std::uint64_t bytesEqual(std::uint64_t v, unsigned char c) {
  const std::uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// High bit set in some byte iff a byte of v is below 0x20.
inline std::uint64_t bytesBelowSpace(std::uint64_t v) {
  return (v - kOnes * 0x20) & ~v & kHighs;
}

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at p, whose
// first byte is 0x80 or above; 0 when the bytes there are not one (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short).
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// U+FFFD in UTF-8.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace burrow::tunnel::json
