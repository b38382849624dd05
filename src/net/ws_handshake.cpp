#include "net/ws_handshake.hpp"

#include "common/base64.hpp"

#include <openssl/evp.h>

namespace burrow::net {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += guid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string BuildUpgradeRequest(const WsUrl& url, std::string_view key,
                                std::string_view userAgent) {
  std::string r;
  r += "GET " + url.target + " HTTP/1.1\r\n";
  r += "Host: " + url.hostHeader + "\r\n";
  r += "User-Agent: " + std::string(userAgent) + "\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  r += "\r\n";
  return r;
}

bool ListsToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsUpgradeAccepted(const UpgradeAnswer& answer, std::string_view key) {
  return answer.status == 101 && ListsToken(answer.upgrade, "websocket") &&
         ListsToken(answer.connection, "upgrade") && !answer.accept.empty() &&
         Trim(answer.accept.front()) == AcceptValue(key);
}

}  // namespace burrow::net
