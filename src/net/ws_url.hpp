#pragma once
// Reading a relay URL before anything goes on the network.
//
// The shared URI reader (common/uri.hpp) splits scheme, authority, path and
// query; the rules here are the relay URL's own: what no request line could
// carry is refused, and each failure has a text of its own. Only after
// the whole URL has been read are the scheme and the user information judged,
// so a URL that does not parse is reported as such even when its scheme is
// also wrong. Pure: no sockets, no Asio.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace burrow::net {

struct WsUrl {
  bool secure = false;     // wss
  std::string host;        // for resolving, SNI and certificate checks: no brackets, no port
  std::string port;        // the port named in the URL, else 80 or 443
  bool portGiven = false;  // the URL names a port
  std::string hostHeader;  // the Host header: the host as written, with ":port" when given
  std::string target;      // request target: path and query, "/" when the path is empty
};

// Parses and checks a ws or wss URL. Fails with "malformed ws or wss URL"
// for another scheme or a URL with user information, and with an
// "invalid URL ..." text when the URL does not parse.
Result<WsUrl> ParseWsUrl(std::string_view url);

}  // namespace burrow::net
