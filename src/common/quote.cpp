// Quoted forms used in messages: a text in double quotes with backslash
// escapes, a single character in single quotes, and a list of texts in
// backquotes. Valid UTF-8 that prints is kept as it is; bytes that are not
// valid UTF-8 become \xNN.
#include <cstdint>
#include <string>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace burrow {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable characters stay as they are. Outside ASCII only the usual
// invisible ones are escaped: C1 controls, the soft hyphen, zero-width and
// direction marks, line and paragraph separators, the byte order mark.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  return (r & 0xFFFE) != 0xFFFE;  // non-characters
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// The escaped form of one character inside quote marks.
void AppendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Whether s can stand in backquotes: no backquote, no control character but
// tab, valid UTF-8 and no byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) return false;
    if (r == '`' || r == 0xFEFF || r == 0x7F || (r < 0x20 && r != '\t')) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    AppendEscaped(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A byte of a short-flag cluster, shown as the character of that code
// point (so a stray UTF-8 lead byte reads as its Latin-1 letter).
std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace burrow
