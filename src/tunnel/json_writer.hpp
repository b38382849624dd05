#pragma once
// Pieces of JSON text, appended to a growing message.
//
// Strings are escaped for safe embedding in HTML as well as for JSON: "<",
// ">" and "&" become \u003c, \u003e and \u0026, U+2028 and U+2029 (line
// breaks to JavaScript) are escaped, and every byte that is not part of
// well-formed UTF-8 becomes \ufffd, so the text sent is always valid UTF-8
// whatever bytes a field held. "/" and other non-ASCII characters pass
// unchanged.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace burrow::tunnel::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);

// Appends s as a quoted JSON string escaping only what JSON itself
// requires: the quotation mark, the backslash and control characters. Every
// other byte, non-ASCII and "<", ">", "&" included, is written as it is:
// for texts whose exact bytes are fixed, such as an error detail.
void appendStringMinimal(std::string& out, std::string_view s);

// Appends v in decimal digits, "-" first when negative.
void appendInt(std::string& out, std::int64_t v);

// Appends the map as an object whose members follow the map's order, which
// for std::string keys is ascending byte order; "{}" when empty.
void appendTextMap(std::string& out, const std::map<std::string, std::string>& m);

// Size of s as a JSON string when none of its bytes needs an escape; a
// lower bound, used to reserve room ahead.
inline std::size_t plainStringSize(std::string_view s) { return s.size() + 2; }

}  // namespace burrow::tunnel::json
