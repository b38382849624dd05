/*
 * Computes the values both ends of the WebSocket opening handshake need: the accept value is the
 * base64 of the SHA-1 digest of the client key joined to a fixed GUID, and ListsToken splits each
 * header value at commas, trimming spaces and tabs before a case-insensitive compare.
 */
#include "tunnel/ws_upgrade.hpp"

#include <openssl/evp.h>

#include "common/ascii.hpp"
#include "common/base64.hpp"

namespace burrow::ws {
std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest stores the real digest length in size, 20 bytes for SHA-1, so only those bytes are
  // encoded, not the whole buffer.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ListsToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      // With no comma left, substr(0, npos) takes the rest of the value; an empty item, as between
      // ",,", trims to empty and simply fails the compare.
      if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace burrow::ws
