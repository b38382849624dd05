/*
 * Builds the relay's own HTML error pages. ErrorPage makes a heading from the status code and
 * StatusReason's phrase. It passes that heading, the title and the detail through EscapeHtml
 * before putting them into a fixed template, so the only unescaped text is the page's own markup.
 */
#include "relay/error_page.hpp"

#include "common/utf8.hpp"

namespace burrow::relay {

// Returns views of string literals, which live for the whole program. A code not listed, such as
// 299 or 600, gets an empty view.
std::string_view StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Walks s one UTF-8 sequence at a time. DecodeUtf8 gives the sequence's length in bytes and its
// code point in r, or 0 when the bytes at i do not decode. The reserve is only a lower bound,
// because each escape makes the output longer.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeUtf8(s, i, r);
    // An undecodable byte is replaced and the walk resumes at the very next byte, so a stray byte
    // costs only itself and the text after it is still read.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // A control character breaks out of the switch without appending anything, yet i still
        // advances by n below, so it is dropped rather than looped on. Every other code point is
        // copied as its original bytes.
        if ((r < 0x20 && r != '\t' && r != '\n') || r == 0x7F) break;
        out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ErrorPage(int status, std::string_view title, std::string_view detail) {
  std::string heading = std::to_string(status);
  // For 404 the heading is "404 Not Found". For 299, which has no phrase, it is just "299", with
  // no trailing space.
  if (const std::string_view reason = StatusReason(status); !reason.empty()) {
    heading += ' ';
    heading += reason;
  }
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>";
  // The same heading appears twice: here in the title, and again in the status paragraph at the
  // foot of the page.
  page += EscapeHtml(heading);
  page +=
      "</title>\n"
      "<style>body{font-family:system-ui,sans-serif;max-width:40em;margin:4em auto;padding:0 1em;"
      "color:#222}h1{font-size:1.5em}p.status{color:#777}</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>";
  page += EscapeHtml(title);
  page += "</h1>\n<p>";
  page += EscapeHtml(detail);
  page += "</p>\n<p class=\"status\">";
  page += EscapeHtml(heading);
  page += " &middot; burrowlink-relay</p>\n</body>\n</html>\n";
  return page;
}

}  // namespace burrow::relay
