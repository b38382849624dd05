#pragma once
// The relay's own answers to visitors: the reason phrase of a status line
// and a short HTML page for the errors the relay decides itself (unknown
// host, refused request, tunnel gone, no answer in time).
//
// Everything put into a page is escaped, because part of it comes from the
// visitor: the 404 page names the host that was asked for. The page is
// always valid UTF-8; bytes of the input that are not become U+FFFD.
#include <string>
#include <string_view>

namespace burrow::relay {

// The registered reason phrase ("Not Found" for 404); empty for a code
// without one, which still makes a valid status line.
std::string_view StatusReason(int status);

// A small self-contained HTML page: "<status> <reason>" as its title, then
// title as a heading and detail as a paragraph, both escaped.
std::string ErrorPage(int status, std::string_view title, std::string_view detail);

// s with & < > " ' as character references, control characters other than
// tab and line feed left out and invalid UTF-8 as U+FFFD.
std::string EscapeHtml(std::string_view s);

}  // namespace burrow::relay
