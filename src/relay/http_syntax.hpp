#pragma once
// The few HTTP/1.1 grammar rules the relay's header decisions rest on:
// tokens, optional whitespace, comma-separated lists, ASCII case folding.
// They work on bytes, never on locale, so a visitor's header cannot change
// meaning with the machine's settings.
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"

namespace burrow::relay {

// RFC 9110 token: one or more tchar, which are ALPHA DIGIT and !#$%&'*+-.^_`|~.
bool IsTchar(unsigned char c);
bool IsToken(std::string_view s);

// s without leading and trailing spaces and horizontal tabs.
std::string_view TrimOws(std::string_view s);

// The elements of a comma-separated list, each trimmed; empty elements are
// left out ("a, ,b" gives a and b).
std::vector<std::string_view> SplitList(std::string_view value);

// One or more ASCII digits and nothing else.
bool IsDigits(std::string_view s);

// A field value that may be written on a line: no control character but
// horizontal tab (so no CR, LF or NUL), no DEL. Bytes above 0x7F pass.
bool IsSafeFieldValue(std::string_view value);

}  // namespace burrow::relay
