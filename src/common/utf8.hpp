#pragma once
// UTF-8 decoding for the places that check or escape text a character at a
// time. (The JSON reader and writer keep their own word-at-a-time scan.)
#include <cstddef>
#include <string_view>

namespace burrow {

// Decodes the sequence at s[i] into r; returns its length, or 0 when the
// bytes there are not valid UTF-8 (bad lead, bad continuation, overlong,
// surrogate, above U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r);

bool IsValidUtf8(std::string_view s);

}  // namespace burrow
