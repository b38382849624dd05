#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace burrow {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, so the hot loop does two
// table loads per three input bytes instead of four.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kSkip = 0xFD;  // carriage return, line feed

struct DecodeTable {
  std::array<std::uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    value['='] = kPad;
    value['\r'] = kSkip;
    value['\n'] = kSkip;
  }
};
constexpr DecodeTable kDecode;

// The decode table once more, with each value already shifted to its place
// in the 24 bits of a quantum: four lookups OR-ed together make the quantum,
// and a character outside the alphabet (padding and line breaks included)
// sets bits above the 24, so one test sends the quantum to the careful path.
struct ShiftedTables {
  std::array<std::uint32_t, 256> at[4]{};
  constexpr ShiftedTables() {
    for (int c = 0; c < 256; ++c) {
      const std::uint8_t v = kDecode.value[c];
      for (int k = 0; k < 4; ++k) at[k][c] = v < 64 ? std::uint32_t{v} << (18 - 6 * k) : 0xFF000000u;
    }
  }
};
constexpr ShiftedTables kShifted;

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeAppend(out, data);
  return out;
}

void Base64EncodeAppend(std::string& out, std::string_view data) {
  const std::size_t n = data.size();
  if (n == 0) return;
  const std::size_t start = out.size();
  // Callers append chunk after chunk to one string: grow by doubling, as a
  // reserve of the exact size each time would copy the whole text per chunk.
  const std::size_t need = start + (n + 2) / 3 * 4;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out.resize(need);

  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* dst = out.data() + start;
  const char* pairs = kPairs.chars.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

// Quantum by quantum. The fast path takes four alphabet characters at once;
// anything else (a line break, padding, a bad byte, the end) goes through
// the careful path, which tracks where in the original text each character
// of the quantum came from so that errors name the right offset.
Result<std::string> Base64Decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t* table = kDecode.value.data();

  std::string out;
  out.resize(n / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t w = 0;
  std::size_t i = 0;

  while (true) {
    // Fast path: four alphabet characters in a row.
    while (i + 4 <= n) {
      const std::uint32_t v = kShifted.at[0][s[i]] | kShifted.at[1][s[i + 1]] |
                              kShifted.at[2][s[i + 2]] | kShifted.at[3][s[i + 3]];
      if (v > 0xFFFFFF) break;
      dst[w] = static_cast<unsigned char>(v >> 16);
      dst[w + 1] = static_cast<unsigned char>(v >> 8);
      dst[w + 2] = static_cast<unsigned char>(v);
      w += 3;
      i += 4;
    }

    // Careful path: one quantum, skipping line breaks.
    std::uint8_t q[4];
    std::size_t qStart = i;  // offset of the quantum's first character
    int j = 0;
    bool padded = false;
    while (j < 4) {
      if (i == n) {
        if (j == 0) {
          out.resize(w);
          return out;
        }
        return illegalAt(qStart);
      }
      const std::uint8_t v = table[s[i]];
      if (v == kSkip) {
        ++i;
        continue;
      }
      if (j == 0) qStart = i;
      if (v < 64) {
        q[j++] = v;
        ++i;
        continue;
      }
      if (v != kPad || j < 2) return illegalAt(i);
      // "=" in third place needs a second "=" (line breaks may sit between).
      ++i;
      if (j == 2) {
        while (i < n && table[s[i]] == kSkip) ++i;
        if (i == n) return illegalAt(n);
        if (s[i] != '=') return illegalAt(i);
        ++i;
      }
      padded = true;
      break;
    }

    if (!padded) {
      const std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) | (std::uint32_t{q[2]} << 6) | q[3];
      dst[w] = static_cast<unsigned char>(v >> 16);
      dst[w + 1] = static_cast<unsigned char>(v >> 8);
      dst[w + 2] = static_cast<unsigned char>(v);
      w += 3;
      continue;
    }

    // Padding ends the data: only line breaks may follow.
    while (i < n && table[s[i]] == kSkip) ++i;
    if (i < n) return illegalAt(i);
    dst[w++] = static_cast<unsigned char>((q[0] << 2) | (q[1] >> 4));
    if (j == 3) dst[w++] = static_cast<unsigned char>((q[1] << 4) | (q[2] >> 2));
    out.resize(w);
    return out;
  }
}

}  // namespace burrow
