#pragma once
// Quoted forms of texts for messages: a text in double quotes with
// backslash escapes (printable UTF-8 kept, other bytes as \xNN), a single
// character in single quotes, and a list of texts each in backquotes.
// QuoteBytes is the stricter form for texts that are ASCII by definition
// (URLs): every byte outside printable ASCII shows as \xNN.
#include <string>
#include <string_view>
#include <vector>

namespace burrow {

std::string Quote(std::string_view s);
std::string QuoteBytes(std::string_view s);
std::string QuoteChar(unsigned char c);
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace burrow
