#pragma once
// Small HTTP text rules shared by the request builder and the forwarder:
// tokens, header-name canonical form, header-value checks and the quoting
// used inside error texts. Pure; no I/O.
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace burrow::agent {

// RFC 9110 token: one or more tchar (method names, header names).
bool IsToken(std::string_view s);

// First letter and every letter after a hyphen upper case, the rest lower
// case ("x-forwarded-for" -> "X-Forwarded-For"). A name holding a character
// that may not appear in a header name is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// A value may hold any byte but control characters; horizontal tab is allowed.
bool IsValidHeaderValue(std::string_view value);

// How a method opens a request-failure text: first letter kept, the rest in
// lower case ("POST" -> "Post"); an empty method reads as "Get".
std::string MethodForError(std::string_view method);

// True when the comma-separated list `value` holds `token` (any case).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace burrow::agent
