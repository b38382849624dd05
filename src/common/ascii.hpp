#pragma once
// ASCII letter case, as protocols define it (header names, schemes, host
// names, tokens, flag names): only A-Z and a-z take part, whatever the
// locale, and every other byte stays as it is.
#include <string>
#include <string_view>

namespace burrow {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s);

// Equal when ASCII letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace burrow
