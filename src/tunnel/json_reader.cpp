#include "tunnel/json_reader.hpp"

#include <charconv>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/ascii.hpp"
#include "tunnel/json_scan.hpp"

namespace burrow::tunnel::json {
namespace {

inline bool wordNeedsDecoding(std::uint64_t v) {
  return ((v & kHighs) | bytesBelowSpace(v) | bytesEqual(v, '"') | bytesEqual(v, '\\')) != 0;
}

// Skipping need not look at bytes 0x80 and above: they are never syntax.
inline bool wordNeedsChecking(std::uint64_t v) {
  return (bytesBelowSpace(v) | bytesEqual(v, '"') | bytesEqual(v, '\\')) != 0;
}

// Letter case is ignored the Unicode way, by simple case folding. Our keys
// are ASCII, and only two non-ASCII characters fold to an ASCII letter:
// U+017F LATIN SMALL LETTER LONG S (to "s") and U+212A KELVIN SIGN (to "k").
bool equalFold(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < name.size()) {
    if (k == key.size()) return false;
    const char want = LowerAscii(key[k++]);
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (LowerAscii(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at p (p[0] is the backslash); -1 when
// they are not there.
long readU4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void appendUtf8(std::string& dst, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  dst.append(buf, n);
}

}  // namespace

int matchKey(std::string_view name, Keys keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (name == keys[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

void Reader::readText(std::string& dst) {
  if (p_ == end_) return fail();
  if (*p_ == '"') {
    dst.clear();
    readString(dst);
  } else if (*p_ == 'n') {
    readLiteral("null");
    dst.clear();
  } else {
    skipValue();
    mismatch_ = true;
  }
}

void Reader::readOptionalText(std::optional<std::string>& dst) {
  if (p_ == end_) return fail();
  if (*p_ == '"') {
    dst.emplace();
    readString(*dst);
  } else if (*p_ == 'n') {
    readLiteral("null");
    dst.reset();
  } else {
    skipValue();
    mismatch_ = true;
  }
}

void Reader::readTextMap(std::map<std::string, std::string>& dst) {
  if (p_ == end_) return fail();
  if (*p_ == 'n') {
    readLiteral("null");
    dst.clear();
    return;
  }
  if (*p_ != '{') {
    skipValue();
    mismatch_ = true;
    return;
  }
  dst.clear();
  readObject([&](const std::string& name) {
    if (p_ == end_) return fail();
    if (*p_ == '"') {
      std::string& value = dst[name];
      value.clear();
      readString(value);
    } else if (*p_ == 'n') {
      readLiteral("null");
      dst[name].clear();
    } else {
      skipValue();
      mismatch_ = true;
    }
  });
}

void Reader::readRaw(std::string_view& dst) {
  const unsigned char* start = p_;
  skipValue();
  if (syntaxError_) return;
  dst = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
}

void Reader::readInt(std::int64_t& dst) {
  if (p_ == end_) return fail();
  if (*p_ == 'n') {
    readLiteral("null");
    dst = 0;
    return;
  }
  const bool number = *p_ == '-' || (*p_ >= '0' && *p_ <= '9');
  std::string_view text;
  readRaw(text);
  if (syntaxError_) return;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!number || ec != std::errc() || end != text.data() + text.size()) {
    mismatch_ = true;
    return;
  }
  dst = value;
}

void Reader::readRaw(std::string& dst) {
  std::string_view view;
  readRaw(view);
  dst.assign(view);
}

// Plain runs are found a word at a time and appended whole, so a large
// Base64 body costs one scan and one copy.
void Reader::readString(std::string& dst) {
  ++p_;  // opening quote
  const unsigned char* run = p_;
  auto flush = [&] { dst.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run)); };
  while (true) {
    while (end_ - p_ >= 8 && !wordNeedsDecoding(loadWord(p_))) p_ += 8;
    if (p_ == end_) return fail();
    const unsigned char c = *p_;
    if (c == '"') {
      flush();
      ++p_;
      return;
    }
    if (c == '\\') {
      flush();
      if (!readEscape(dst)) return;
      run = p_;
    } else if (c < 0x20) {
      return fail();
    } else if (c >= 0x80) {
      const std::size_t len = utf8SequenceLength(p_, end_);
      if (len != 0) {
        p_ += len;
      } else {
        flush();
        dst.append(kReplacement, 3);
        run = ++p_;
      }
    } else {
      ++p_;
    }
  }
}

bool Reader::readEscape(std::string& dst) {
  if (end_ - p_ < 2) {
    fail();
    return false;
  }
  char plain = 0;
  switch (p_[1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: fail(); return false;
  }
  if (plain != 0) {
    dst.push_back(plain);
    p_ += 2;
    return true;
  }
  const long u = readU4(p_, end_);
  if (u < 0) {
    fail();
    return false;
  }
  p_ += 6;
  auto cp = static_cast<std::uint32_t>(u);
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A high surrogate joins with an escaped low one right after it. Any
    // other surrogate stands alone and becomes U+FFFD; what follows it is
    // read on its own.
    const long low = cp <= 0xDBFF ? readU4(p_, end_) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      p_ += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  appendUtf8(dst, cp);
  return true;
}

void Reader::skipString() {
  ++p_;  // opening quote
  while (true) {
    while (end_ - p_ >= 8 && !wordNeedsChecking(loadWord(p_))) p_ += 8;
    if (p_ == end_) return fail();
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) return fail();
    if (c != '\\') {
      ++p_;
      continue;
    }
    if (end_ - p_ < 2) return fail();
    switch (p_[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        break;
      case 'u':
        if (readU4(p_, end_) < 0) return fail();
        p_ += 6;
        break;
      default:
        return fail();
    }
  }
}

void Reader::skipNumber() {
  auto digits = [&] {
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail();
  if (*p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return fail();
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!digits()) return fail();
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail();
  }
}

void Reader::readLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail();
  }
  p_ += word.size();
}

// An explicit stack of open containers instead of recursion: a relay
// message nested a million levels deep must fail the read, not overflow the
// stack of the task that reads it.
void Reader::skipValue() {
  std::vector<char> open;  // '{' or '[' per open container
  auto push = [&](char c) {
    open.push_back(c);
    if (depth_ + open.size() > kMaxDepth) fail();
  };
  // After '{' or ',' in an object: the next member's name and colon.
  auto memberName = [&] {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return fail();
    skipString();
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail();
    ++p_;
  };

  while (true) {
    // A value.
    skipSpace();
    if (p_ == end_) return fail();
    switch (*p_) {
      case '{':
        ++p_;
        push('{');
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          open.pop_back();
          break;
        }
        memberName();
        if (syntaxError_) return;
        continue;  // to the member's value
      case '[':
        ++p_;
        push('[');
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          open.pop_back();
          break;
        }
        if (syntaxError_) return;
        continue;  // to the first element
      case '"':
        skipString();
        break;
      case 't':
        readLiteral("true");
        break;
      case 'f':
        readLiteral("false");
        break;
      case 'n':
        readLiteral("null");
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          skipNumber();
        } else {
          fail();
        }
        break;
    }
    if (syntaxError_) return;

    // After a value: close containers until one continues with ','.
    while (true) {
      if (open.empty()) return;
      skipSpace();
      if (p_ == end_) return fail();
      const char c = static_cast<char>(*p_++);
      if (c == ',') {
        if (open.back() == '{') {
          memberName();
          if (syntaxError_) return;
        }
        break;  // to the next value
      }
      if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
        open.pop_back();
        continue;
      }
      return fail();
    }
  }
}

}  // namespace burrow::tunnel::json
