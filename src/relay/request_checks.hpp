#pragma once
// The checks a visitor's request head must pass before any of it goes
// through a tunnel.
//
// The relay is an intermediary: when it and the local server could read
// the end of one request differently, a second, hidden request can ride in
// the first one's body ("request smuggling"). So every head whose framing
// is open to more than one reading is refused outright rather than
// normalised, and so is a head the tunnel cannot carry. The checks look at
// the raw bytes as well as at the parsed fields, because a lenient parser
// may already have smoothed over what gives a smuggling attempt away.
// Pure: the caller reads the head and writes the answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/header_map.hpp"

namespace burrow::relay {

struct HeadCheck {
  int status = 0;      // 0: fine; else the status to answer with (400, 413, 431, 501)
  std::string reason;  // short text for the error page and the log
};

// rawHead: the bytes of the request head up to and including the blank line,
// as received. fields: as parsed, in order. Answers, first match wins:
//  400 a NUL byte anywhere; a CR not followed by LF or an LF not preceded by
//      CR; a header line that begins with SP or HTAB (obsolete line
//      folding); a header line without a token name directly before its
//      colon ("Content-Length : 5");
//  400 Content-Length together with Transfer-Encoding; a Content-Length
//      that is not digits, or several Content-Length values (in one field or
//      several) that differ; a Transfer-Encoding other than exactly one
//      "chunked" (any letter case), or any in an HTTP/1.0 request;
//  400 no Host, or more than one, in an HTTP/1.1 request; more than one
//      in any request;
//  501 an Upgrade header (a WebSocket to the local app, say): the tunnel
//      carries single request-answer exchanges only;
//  413 a declared Content-Length above maxBody.
// An oversized head (431) is the head reader's business: it stops reading
// at its limit and never has a whole head to pass here.
HeadCheck CheckRequestHead(std::string_view rawHead, const std::vector<Field>& fields,
                           std::uint64_t maxBody);

}  // namespace burrow::relay
