// Reading of integer and boolean flag values.
//
// Integers take an optional sign, then a base: 0x/0X hexadecimal, 0o/0O
// octal, 0b/0B binary, a leading 0 octal (that 0 is itself a digit, so "0"
// and "0_7" read), otherwise decimal. Single underscores may separate
// digits; one at either end, after the prefix or doubled is a syntax error.
// The whole text is checked before the range, so "99999999999999999999x" is
// a syntax error rather than an overflow.
#include <cstdint>
#include <limits>
#include <string>

#include "cli/command_impl.hpp"

namespace burrow::cli {

namespace {

Error Reason(std::string_view text, std::string_view what) {
  return Error("parsing " + Quote(text) + ": " + std::string(what));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  const Error syntax = Reason(text, "invalid syntax");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; break;  // the leading 0 stays as a digit
    }
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return syntax;

  std::uint64_t magnitude = 0;
  bool overflow = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return syntax;
      prev = c;
      continue;
    }
    prev = c;
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return syntax;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      overflow = true;  // keep going: a later bad digit is still a syntax error
    } else {
      magnitude = magnitude * base + static_cast<unsigned>(d);
    }
  }

  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  if (overflow || magnitude > limit) return Reason(text, "value out of range");
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 cannot be negated as a signed value; go through the unsigned form.
  return static_cast<std::int64_t>(0 - magnitude);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return Reason(text, "invalid syntax");
}

}  // namespace burrow::cli
