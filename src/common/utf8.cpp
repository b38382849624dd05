/*
 * Decodes one UTF-8 sequence at a time by its lead byte. A string is valid when such decodes, each
 * starting where the last one ended, reach its end without a failure.
 */
#include "common/utf8.hpp"

namespace burrow {

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r) {
  // The caller must keep i below s.size(); only the bytes after the lead are bounds-checked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // The overlong C0 80 decodes to 0, below min 0x80, so it fails.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view s) {
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace burrow
