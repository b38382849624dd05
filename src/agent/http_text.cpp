/*
 * Provides ASCII-only text checks and transforms with no locale use. The tchar test underlies
 * IsToken, which in turn gates CanonicalHeaderName; the other helpers stand alone.
 */
#include "agent/http_text.hpp"

#include <cstdint>

namespace burrow::agent {
namespace {

bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Only a-z change, so bytes above 0x7F pass through untouched.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  // A name failing IsToken keeps its exact bytes, with no recasing.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : LowerAscii(c);
    // The hyphen itself passes LowerAscii unchanged and raises the next letter: "content-TYPE"
    // gives "Content-Type".
    up = c == '-';
  }
  return out;
}

bool IsValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}


std::string MethodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  // Index 0 is left as given: "DELETE" gives "Delete", "delete" stays "delete".
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = LowerAscii(out[i]);
  return out;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // With no comma left, substr(0, npos) takes the rest of the list.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    // A trailing comma ("gzip,") leaves an empty value, which ends the loop without testing an
    // empty item.
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace burrow::agent
