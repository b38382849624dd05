#include "tunnel/json_writer.hpp"

#include <array>
#include <charconv>

#include "tunnel/json_scan.hpp"

namespace burrow::tunnel::json {
namespace {

// Bytes below 0x80 that are written as they are.
struct PlainTable {
  // Indexed by ASCII byte: true for 0x20 to 0x7F except the five bytes set false below.
  std::array<bool, 128> plain{};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  }
};
constexpr PlainTable kPlain;

// True when the word holds a byte that cannot be copied as it is.
inline bool wordNeedsCare(std::uint64_t v) {
  return ((v & kHighs) | bytesBelowSpace(v) | bytesEqual(v, '"') | bytesEqual(v, '\\') |
          bytesEqual(v, '<') | bytesEqual(v, '>') | bytesEqual(v, '&')) != 0;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  // Control bytes and "<", ">", "&": \u00XX with lower-case digits.
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendStringMinimal(std::string& out, std::string_view s) {
  // Only a lower bound; each escape grows the string past it.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (const unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      appendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };

  out.push_back('"');
  while (true) {
    while (end - p >= 8 && !wordNeedsCare(loadWord(p))) p += 8;
    // After the word loop, p is at the end, in the last seven bytes, or at a word needing care;
    // one byte is handled, then word scanning resumes.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (kPlain.plain[c]) {
        ++p;
        continue;
      }
      flush();
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t len = utf8SequenceLength(p, end);
    // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029.
    if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else if (len != 0) {
      p += len;
    } else {
      flush();
      out += "\\ufffd";
      run = ++p;
    }
  }
  flush();
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  // 24 bytes exceed the 20 characters of the longest int64, -9223372036854775808, so to_chars
  // always fits.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendTextMap(std::string& out, const std::map<std::string, std::string>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, name);
    out.push_back(':');
    appendString(out, value);
  }
  out.push_back('}');
}

}  // namespace burrow::tunnel::json
